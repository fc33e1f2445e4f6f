// The Mobile Broadband API's side of MBIM: the reassembly of the function's transfers (the input as
// a series of transfers, each a 16-bit little-endian length and that many bytes) and every answer
// parser over each whole message's information buffer.
#include <cstdint>
#include <string>
#include <vector>

#include "mbim_host.h"

namespace {

void ParseAll(const plat::mbn::mbim::Bytes& info) {
    using namespace plat::mbn::mbim;
    SubscriberReady ready;
    (void)ParseSubscriberReady(info, &ready);
    Registration registration;
    (void)ParseRegistration(info, &registration);
    PacketService packet;
    (void)ParsePacketService(info, &packet);
    uint32_t emergency = 0;
    (void)ParseEmergencyMode(info, &emergency);
    std::vector<ServiceElement> services;
    (void)ParseDeviceServices(info, &services);
    Connect connect;
    (void)ParseConnect(info, &connect);
    Provider provider;
    (void)ParseProvider(InfoReader(info), &provider);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plat::mbn::mbim::Reassembler reassembler;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = data[at] | data[at + 1] << 8;
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        std::string problem;
        uint32_t error = 0, tid = 0;
        if (auto message = reassembler.Take(data + at, length, &problem, &error, &tid)) {
            ParseAll(message->info);
        }
        at += length;
    }
    // Each whole input as one information buffer too.
    ParseAll(plat::mbn::mbim::Bytes(data, data + size));
    return 0;
}
