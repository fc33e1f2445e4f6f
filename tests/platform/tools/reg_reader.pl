#!/usr/bin/perl
# Reads a .reg file with hivex's regedit-format importer (Win::Hivex::Regedit, Debian's
# libwin-hivex-perl) into in-memory trees instead of hive files, one per root key (as virt-win-reg
# maps HKEY_LOCAL_MACHINE\SOFTWARE to its hive), and prints what it read:
#   K <path>                    for every key, in the order the importer created them
#   V <path>|<name>|<type>|<hex data>   for every value
# The file is decoded as UTF-16 by its byte-order mark, as regedit writes it. Exit status 1 with the
# importer's message when it cannot read the file.
use strict;
use warnings;
use Win::Hivex::Regedit qw(reg_import);

package MemoryHive;

our @order;  # every key of every tree, in the order the importer created or first merged it

sub new {
    my ($class, $name) = @_;
    return bless { root => { name => $name, path => $name, children => [], values => [] } }, $class;
}
sub root { return $_[0]{root}; }
sub node_get_child {
    my ($self, $node, $name) = @_;
    foreach my $child (@{ $node->{children} }) {
        return $child if lc($child->{name}) eq lc($name);
    }
    return undef;
}
sub node_add_child {
    my ($self, $node, $name) = @_;
    my $child = { name => $name, children => [], values => [], path => "$node->{path}\\$name" };
    push @{ $node->{children} }, $child;
    push @order, $child;
    return $child;
}
sub node_values { return @{ $_[1]{values} }; }
sub node_set_values { $_[1]{values} = [ map { { %$_ } } @{ $_[2] } ]; }
sub value_key { return $_[1]{key}; }
sub value_value { return ($_[1]{t}, $_[1]{value}); }

package main;

my $file = shift or die "usage: reg_reader.pl FILE\n";
open(my $fh, "<:raw:encoding(UTF-16)", $file) or die "cannot open $file: $!\n";
my %hives;
my $map = sub {
    my ($root, $rest) = split(/\\/, $_[0], 2);
    my $hive = $hives{ lc $root };
    if (!defined $hive) {
        $hive = $hives{ lc $root } = MemoryHive->new($root);
        push @MemoryHive::order, $hive->root;
    }
    return ($hive, $rest // "");
};
eval { reg_import($fh, $map); 1 } or do { print STDERR $@; exit 1; };
binmode(STDOUT, ":encoding(UTF-8)");
foreach my $node (@MemoryHive::order) {
    print "K $node->{path}\n";
    foreach my $v (@{ $node->{values} }) {
        print "V $node->{path}|$v->{key}|$v->{t}|", unpack("H*", $v->{value}), "\n";
    }
}
