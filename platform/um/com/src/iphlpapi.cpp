// GetAdaptersAddresses over the WWAN adapters of the mobile-broadband service (see iphlpapi.h). The
// records and their strings are laid out in the caller's block: each record, then its adapter name,
// DNS suffix, description and friendly name, every piece 8-byte aligned.
#include <iphlpapi.h>

#include <cstring>

#include "plat/mbn.h"

namespace {

size_t Align8(size_t n) {
    return (n + 7) & ~static_cast<size_t>(7);
}

size_t RecordSize(const plat::mbn::Adapter& a) {
    return Align8(sizeof(IP_ADAPTER_ADDRESSES)) + Align8(a.name.size() + 1) + Align8(sizeof(WCHAR)) +
           Align8((a.description.size() + 1) * sizeof(WCHAR)) +
           Align8((a.friendly_name.size() + 1) * sizeof(WCHAR));
}

}  // namespace

extern "C" {

ULONG WINAPI GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved,
                                  PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer) {
    (void)Flags;  // no address lists to skip or include: a WWAN adapter without a connection has none
    if (SizePointer == nullptr || Reserved != nullptr ||
        (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6)) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::vector<plat::mbn::Adapter> adapters = plat::mbn::Adapters();
    if (adapters.empty()) {
        return ERROR_NO_DATA;
    }
    size_t need = 0;
    for (const auto& a : adapters) {
        need += RecordSize(a);
    }
    if (AdapterAddresses == nullptr || *SizePointer < need) {
        *SizePointer = static_cast<ULONG>(need);
        return ERROR_BUFFER_OVERFLOW;
    }
    std::memset(AdapterAddresses, 0, need);
    char* at = reinterpret_cast<char*>(AdapterAddresses);
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const auto& a : adapters) {
        auto* r = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(at);
        char* strings = at + Align8(sizeof(IP_ADAPTER_ADDRESSES));
        r->Length = sizeof(IP_ADAPTER_ADDRESSES);
        r->IfIndex = a.if_index;
        r->AdapterName = strings;
        std::memcpy(strings, a.name.c_str(), a.name.size() + 1);
        strings += Align8(a.name.size() + 1);
        r->DnsSuffix = reinterpret_cast<PWCHAR>(strings);
        strings += Align8(sizeof(WCHAR));
        r->Description = reinterpret_cast<PWCHAR>(strings);
        std::memcpy(strings, a.description.c_str(), (a.description.size() + 1) * sizeof(WCHAR));
        strings += Align8((a.description.size() + 1) * sizeof(WCHAR));
        r->FriendlyName = reinterpret_cast<PWCHAR>(strings);
        std::memcpy(strings, a.friendly_name.c_str(), (a.friendly_name.size() + 1) * sizeof(WCHAR));
        r->Mtu = a.mtu;
        r->IfType = IF_TYPE_WWANPP;
        r->OperStatus = static_cast<IF_OPER_STATUS>(a.oper_status);
        r->Ipv6IfIndex = a.if_index;
        r->Luid.Value = a.luid;
        r->ConnectionType = NET_IF_CONNECTION_DEDICATED;
        r->TunnelType = TUNNEL_TYPE_NONE;
        if (previous != nullptr) {
            previous->Next = r;
        }
        previous = r;
        at += RecordSize(a);
    }
    return ERROR_SUCCESS;
}

}  // extern "C"
