// The MBIM message log: when the driver key's LogPackets is 1, every buffer moved between the host and
// the module (encapsulated commands sent, responses handed to the host, bulk-OUT and bulk-IN data) is
// written to the driver's trace: the MBIM control-message decode when the buffer's length matches the
// message's own, the command's information-buffer fields through its dumper, and the first 32 bytes as
// hex. The log only reads the buffer it is given, never past its length, and changes nothing.
//
// Runs at up to DISPATCH_LEVEL on any thread, several dumps at once; it allocates nothing and keeps its
// working text on the caller's stack. Included by wendrel.h after the device context.
#pragma once

// One row of a name table: a value and its name as the log prints it.
struct NamedValue {
    ULONG Value;
    const char* Name;
};

// The name of Value in Table; "UNKNOWN" for a value without a row.
template <size_t N>
const char* NameOf(const NamedValue (&Table)[N], ULONG Value) {
    for (const NamedValue& row : Table) {
        if (row.Value == Value) {
            return row.Name;
        }
    }
    return "UNKNOWN";
}

// A dumper's first argument: the CommandType of an MBIM_COMMAND_MSG as it stands (0 query, 1 set, or
// any other value the host wrote), 2 for an MBIM_COMMAND_DONE and 4 for an MBIM_INDICATE_STATUS_MSG.
#define MBIM_DUMP_QUERY 0u
#define MBIM_DUMP_SET 1u
#define MBIM_DUMP_RESPONSE 2u
#define MBIM_DUMP_INDICATION 4u

#define MBIM_UUID_TEXT_LENGTH 36

// Prints the fixed fields of one command's information buffer (Length bytes, all of which may be read),
// each trace line led by Prefix.
typedef VOID MBIM_CID_DUMPER(ULONG Kind, const UCHAR* Info, ULONG Length, const char* Prefix);
typedef MBIM_CID_DUMPER* PMBIM_CID_DUMPER;

// Dumps one buffer: the decode (mbim_dump) and the hex of its first 32 bytes. A length of 0 or below
// gives one error line and nothing else. Called only when LogPackets is 1 (UdeLogPacket).
VOID LogPacket(const UCHAR* Bytes, LONG Length);
// The MBIM decode of one buffer: nothing for fewer than 12 bytes, one line when the buffer's length is
// not the message's MessageLength (every NCM transfer block), else the header and the body.
VOID mbim_dump(const UCHAR* Message, ULONG Length);

// The 16 UUID bytes in wire order as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower case); Text holds
// at least MBIM_UUID_TEXT_LENGTH + 1 characters.
VOID UuidToText(const UCHAR Uuid[16], char* Text);
// The service's name from its UUID; "UNKNOWN" for a service without a row.
const char* MbimServiceName(const UCHAR Uuid[16]);
// The command's name and dumper from its CID and service; "UNKNOWN" and the empty dumper without a row.
const char* MbimCidName(ULONG Cid, const UCHAR Uuid[16]);
PMBIM_CID_DUMPER MbimCidDumper(ULONG Cid, const UCHAR Uuid[16]);
// The name of an MBIM status; "UNKNOWN" for a value without a row.
const char* MbimStatusName(ULONG Status);
// The name of a message type; "UNKNOWN" for any other value.
const char* MbimMessageTypeName(ULONG MessageType);

// The one call of the four transfer paths (SEND_ENCAPSULATED_COMMAND data queued to the control-OUT
// channel, a response handed to GET_ENCAPSULATED_RESPONSE, bulk-OUT data queued to the data-OUT channel,
// bulk-IN data completed to the host): logs the buffer when the device's LogPackets is 1, and reads and
// computes nothing otherwise. The buffer is only read.
FORCEINLINE VOID UdeLogPacket(PWDFDEVICE_CONTEXT Context, const VOID* Buffer, ULONG Length) {
    if (Context != NULL && Context->LogPackets == 1) {
        LogPacket((const UCHAR*)Buffer, (LONG)Length);
    }
}
