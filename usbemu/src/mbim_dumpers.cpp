// The MBIM command dumpers: the service table, the command table (one row per known command of each
// service, with its dumper) and the dumper of each command, which prints the fixed fields of that
// command's information buffer for the kinds of message it knows. Field offsets are those of the MBIM
// 1.0 information-buffer layouts and of the public extensions for the command.
//
// A dumper never reads outside the information buffer it is given: a fixed field is printed only when
// it lies inside, an offset/size pair (text, device-service or filter reference, IPv4 element) is
// followed only when its whole range lies inside, and whatever is skipped prints as absent. Up to
// DISPATCH_LEVEL, any thread, several at once; the text buffers are per call, on the stack.
#include "wendrel.h"

namespace {

constexpr ULONG kMaxTextCharacters = 255;
constexpr ULONG kMaxHexBytes = 127;

//
// Services, by the text of their UUID (wire order).
//
#define UUID_BASIC_CONNECT_TEXT "a289cc33-bcbb-8b4f-b6b0-133ec2aae6df"
#define UUID_BASIC_CONNECT_EXTENSIONS_TEXT "3d01dcc5-fef5-4d05-0d3a-bef7058e9aaf"
#define UUID_VOICEEXTENSIONS_TEXT "8d8b9eba-37be-449b-8f1e-61cb034a702e"
#define UUID_MS_SARCONTROL_TEXT "68223d04-9f6c-4e0f-822d-28441fb72340"
#define UUID_MS_UICC_LOW_LEVEL_TEXT "c2f6588e-f037-4bc9-8665-f4d44bd09367"
#define UUID_MS_HOSTSHUTDOWN_TEXT "883b7c26-985f-43fa-9804-27d7fb80959c"
#define UUID_SMS_TEXT "533fbeeb-14fe-4467-9f90-33a223e56c3f"
#define UUID_USSD_TEXT "e550a0c8-5e82-479e-82f7-10abf4c3351f"
#define UUID_PHONEBOOK_TEXT "4bf38476-1e6a-41db-b1d8-bed289c25bdb"
#define UUID_STK_TEXT "d8f20131-fcb5-4e17-8602-d6ed3816164c"
#define UUID_AUTH_TEXT "1d2b5ff7-0aa1-48b2-aa52-50f15767174e"
#define UUID_DSS_TEXT "c08a26dd-7718-4382-8482-6e0d583c4d0e"
#define UUID_MSFWID_TEXT "e9f7dea2-feaf-4009-93ce-90a3694103b6"
#define UUID_TARVELL_TEXT "6427015f-579d-48f5-8c54-f43ed1e76f83"

struct ServiceRow {
    const char* UuidText;
    const char* Name;
};

const ServiceRow kServices[] = {
    {UUID_BASIC_CONNECT_TEXT, "UUID_BASIC_CONNECT"},
    {UUID_BASIC_CONNECT_EXTENSIONS_TEXT, "UUID_BASIC_CONNECT_EXTENSIONS"},
    {UUID_VOICEEXTENSIONS_TEXT, "UUID_VOICEEXTENSIONS"},
    {UUID_MS_SARCONTROL_TEXT, "UUID_MS_SARCONTROL"},
    {UUID_MS_UICC_LOW_LEVEL_TEXT, "UUID_MS_UICC_LOW_LEVEL"},
    {UUID_MS_HOSTSHUTDOWN_TEXT, "UUID_MS_HOSTSHUTDOWN"},
    {UUID_SMS_TEXT, "UUID_SMS"},
    {UUID_USSD_TEXT, "UUID_USSD"},
    {UUID_PHONEBOOK_TEXT, "UUID_PHONEBOOK"},
    {UUID_STK_TEXT, "UUID_STK"},
    {UUID_AUTH_TEXT, "UUID_AUTH"},
    {UUID_DSS_TEXT, "UUID_DSS"},
    {UUID_MSFWID_TEXT, "UUID_MSFWID"},
    {UUID_TARVELL_TEXT, "UUID_TARVELL"},
};
static_assert(sizeof(kServices) / sizeof(kServices[0]) == 14, "14 services");

BOOLEAN SameText(const char* A, const char* B) {
    while (*A != '\0' && *A == *B) {
        A++;
        B++;
    }
    return *A == *B;
}

//
// Value names.
//
const NamedValue kCellularClass[] = {{1, "MBIMCellularClassGsm"}, {2, "MBIMCellularClassCdma"}};
const NamedValue kRegisterState[] = {
    {0, "MBIMRegisterStateUnknown"}, {1, "MBIMRegisterStateDeregistered"}, {2, "MBIMRegisterStateSearching"},
    {3, "MBIMRegisterStateHome"},    {4, "MBIMRegisterStateRoaming"},      {5, "MBIMRegisterStatePartner"},
    {6, "MBIMRegisterStateDenied"},
};
const NamedValue kRegisterMode[] = {
    {0, "MBIMRegisterModeUnknown"}, {1, "MBIMRegisterModeAutomatic"}, {2, "MBIMRegisterModeManual"}};
const NamedValue kActivationState[] = {
    {0, "MBIMActivationStateUnknown"},      {1, "MBIMActivationStateActivated"},
    {2, "MBIMActivationStateActivating"},   {3, "MBIMActivationStateDeactivated"},
    {4, "MBIMActivationStateDeactivating"},
};
// Whole values, not bits.
const NamedValue kProviderState[] = {
    {0, "MBIM_PROVIDER_STATE_UNKNOWN"},
    {1, "MBIM_PROVIDER_STATE_HOME"},
    {2, "MBIM_PROVIDER_STATE_FORBIDDEN"},
    {4, "MBIM_PROVIDER_STATE_PREFERRED"},
    {8, "MBIM_PROVIDER_STATE_VISIBLE"},
    {16, "MBIM_PROVIDER_STATE_REGISTERED"},
    {32, "MBIM_PROVIDER_STATE_PREFERRED_MULTICARRIER"},
};
const NamedValue kPinMode[] = {
    {0, "MBIMPinModeNotSupported"}, {1, "MBIMPinModeEnabled"}, {2, "MBIMPinModeDisabled"}};
const NamedValue kPacketServiceState[] = {
    {0, "MBIMPacketServiceStateUnknown"},  {1, "MBIMPacketServiceStateAttaching"},
    {2, "MBIMPacketServiceStateAttached"}, {3, "MBIMPacketServiceStateDetaching"},
    {4, "MBIMPacketServiceStateDetached"},
};
const NamedValue kSarMode[] = {{0, "MBIMMsSARControlModeDevice"}, {1, "MBIMMsSARControlModeOS"}};
const NamedValue kSarBackOffStatus[] = {{0, "MBIMMsSARBackOffStatusDisabled"},
                                        {1, "MBIMMsSARBackOffStatusEnabled"}};
const NamedValue kSarWifiIntegration[] = {{0, "MBIMMsSARWifiHardwareIntegrated"},
                                          {1, "MBIMMsSARWifiHardwareNotIntegrated"}};
const NamedValue kTransmissionNotification[] = {{0, "MBIMMsTransmissionNotificationDisabled"},
                                                {1, "MBIMMsTransmissionNotificationEnabled"}};
const NamedValue kTransmissionState[] = {{0, "MBIMMsTransmissionStateInactive"},
                                         {1, "MBIMMsTransmissionStateActive"}};
const NamedValue kUiccSecureMessaging[] = {{0, "MBIMMsUiccSecureMessagingNone"},
                                           {1, "MBIMMsUiccSecureMessagingNoHdrAuth"}};
const NamedValue kUiccClassByteType[] = {{0, "MBIMMsUiccInterindustry"}, {1, "MBIMMsUiccExtended"}};
const NamedValue kUiccPassThroughAction[] = {{0, "MBIMMsUiccPassThroughDisable"},
                                             {1, "MBIMMsUiccPassThroughEnable"}};
const NamedValue kUiccPassThroughStatus[] = {{0, "MBIMMsUiccPassThroughDisabled"},
                                             {1, "MBIMMsUiccPassThroughEnabled"}};

//
// Bounded reads of the information buffer.
//
BOOLEAN InRange(ULONG Length, ULONG Offset, ULONG Size) {
    return Offset <= Length && Size <= Length - Offset;
}

BOOLEAN Read32(const UCHAR* Info, ULONG Length, ULONG Offset, ULONG* Value) {
    if (!InRange(Length, Offset, 4)) {
        return FALSE;
    }
    const UCHAR* p = Info + Offset;
    *Value = (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
    return TRUE;
}

VOID Absent(const char* Prefix, const char* Label) {
    DoTraceMessage(TRACE_UDE, "%s %s (absent)", Prefix, Label);
}

// A word as a number; whether it was there.
BOOLEAN Word(const UCHAR* Info, ULONG Length, ULONG Offset, const char* Prefix, const char* Label,
             ULONG* Value = NULL) {
    ULONG value = 0;
    if (!Read32(Info, Length, Offset, &value)) {
        Absent(Prefix, Label);
        return FALSE;
    }
    DoTraceMessage(TRACE_UDE, "%s %s %u", Prefix, Label, value);
    if (Value != NULL) {
        *Value = value;
    }
    return TRUE;
}

// A word by its name in a value-name table, and its value.
template <size_t N>
VOID Named(const UCHAR* Info, ULONG Length, ULONG Offset, const char* Prefix, const char* Label,
           const NamedValue (&Table)[N]) {
    ULONG value = 0;
    if (!Read32(Info, Length, Offset, &value)) {
        Absent(Prefix, Label);
        return;
    }
    DoTraceMessage(TRACE_UDE, "%s %s %s (%u)", Prefix, Label, NameOf(Table, value), value);
}

// A word of a two-way text: one text for non-zero, the other for zero.
VOID TwoWay(const UCHAR* Info, ULONG Length, ULONG Offset, const char* Prefix, const char* Label,
            const char* NonZero, const char* Zero) {
    ULONG value = 0;
    if (!Read32(Info, Length, Offset, &value)) {
        Absent(Prefix, Label);
        return;
    }
    DoTraceMessage(TRACE_UDE, "%s %s %s (%u)", Prefix, Label, value != 0 ? NonZero : Zero, value);
}

// The first Count words as numbers.
VOID Words(const UCHAR* Info, ULONG Length, ULONG Count, const char* Prefix) {
    for (ULONG k = 0; k < Count; k++) {
        ULONG value = 0;
        if (Read32(Info, Length, 4 * k, &value)) {
            DoTraceMessage(TRACE_UDE, "%s word %u: %u (0x%08x)", Prefix, k, value, value);
        } else {
            DoTraceMessage(TRACE_UDE, "%s word %u: (absent)", Prefix, k);
        }
    }
}

// The range an offset/size pair at PairOffset points at, when the pair and the whole range lie inside.
BOOLEAN Range(const UCHAR* Info, ULONG Length, ULONG PairOffset, ULONG* Offset, ULONG* Size) {
    return Read32(Info, Length, PairOffset, Offset) && Read32(Info, Length, PairOffset + 4, Size) &&
           InRange(Length, *Offset, *Size);
}

// A UTF-16LE text from the offset/size pair at PairOffset: the low byte of each unit, at most 255.
VOID Text(const UCHAR* Info, ULONG Length, ULONG PairOffset, const char* Prefix, const char* Label) {
    ULONG offset = 0;
    ULONG size = 0;
    if (!Range(Info, Length, PairOffset, &offset, &size)) {
        Absent(Prefix, Label);
        return;
    }
    char text[kMaxTextCharacters + 1];
    ULONG units = size / 2;
    if (units > kMaxTextCharacters) {
        units = kMaxTextCharacters;
    }
    for (ULONG i = 0; i < units; i++) {
        text[i] = (char)Info[offset + 2 * i];
    }
    text[units] = '\0';
    DoTraceMessage(TRACE_UDE, "%s %s \"%s\"", Prefix, Label, text);
}

// The bytes an offset/size pair points at as upper-case hex, at most 127 bytes.
VOID HexText(const UCHAR* Info, ULONG Length, ULONG PairOffset, const char* Prefix, const char* Label) {
    static const char kDigits[] = "0123456789ABCDEF";
    ULONG offset = 0;
    ULONG size = 0;
    if (!Range(Info, Length, PairOffset, &offset, &size)) {
        Absent(Prefix, Label);
        return;
    }
    char text[2 * kMaxHexBytes + 1];
    const ULONG bytes = size < kMaxHexBytes ? size : kMaxHexBytes;
    for (ULONG i = 0; i < bytes; i++) {
        text[2 * i] = kDigits[Info[offset + i] >> 4];
        text[2 * i + 1] = kDigits[Info[offset + i] & 0xF];
    }
    text[2 * bytes] = '\0';
    DoTraceMessage(TRACE_UDE, "%s %s %s", Prefix, Label, text);
}

// A UUID at Offset as text, with its service name when WithName.
VOID Uuid(const UCHAR* Info, ULONG Length, ULONG Offset, const char* Prefix, const char* Label,
          BOOLEAN WithName) {
    if (!InRange(Length, Offset, 16)) {
        Absent(Prefix, Label);
        return;
    }
    char text[MBIM_UUID_TEXT_LENGTH + 1];
    UuidToText(Info + Offset, text);
    if (WithName) {
        DoTraceMessage(TRACE_UDE, "%s %s %s %s", Prefix, Label, MbimServiceName(Info + Offset), text);
    } else {
        DoTraceMessage(TRACE_UDE, "%s %s %s", Prefix, Label, text);
    }
}

// Four address bytes at Offset, dotted.
VOID Ipv4(const UCHAR* Info, ULONG Length, ULONG Offset, const char* Prefix, const char* Label) {
    if (!InRange(Length, Offset, 4)) {
        Absent(Prefix, Label);
        return;
    }
    const UCHAR* a = Info + Offset;
    DoTraceMessage(TRACE_UDE, "%s %s %u.%u.%u.%u", Prefix, Label, a[0], a[1], a[2], a[3]);
}

VOID Fixed(const char* Prefix, const char* Text) {
    DoTraceMessage(TRACE_UDE, "%s %s", Prefix, Text);
}

// The elements of a reference list (Count offset/size pairs from ListOffset) whose offset and size are
// both non-zero and whose whole range lies inside: each is handed to Element as a buffer of its own. The
// walk ends at the first pair that is not inside the buffer.
template <typename F>
VOID ForEachReference(const UCHAR* Info, ULONG Length, ULONG Count, ULONG ListOffset, const char* Prefix,
                      const char* Label, F Element) {
    for (ULONG i = 0; i < Count; i++) {
        const ULONG pair = ListOffset + 8 * i;
        ULONG offset = 0;
        ULONG size = 0;
        if (!InRange(Length, pair, 8)) {
            DoTraceMessage(TRACE_UDE, "%s %s %u of %u: reference list ends with the buffer", Prefix, Label, i,
                           Count);
            return;
        }
        (void)Read32(Info, Length, pair, &offset);
        (void)Read32(Info, Length, pair + 4, &size);
        if (offset == 0 || size == 0) {
            continue;
        }
        if (!InRange(Length, offset, size)) {
            DoTraceMessage(TRACE_UDE, "%s %s %u (absent)", Prefix, Label, i);
            continue;
        }
        Element(Info + offset, size);
    }
}

BOOLEAN IsQ(ULONG Kind) {
    return Kind == MBIM_DUMP_QUERY;
}
BOOLEAN IsS(ULONG Kind) {
    return Kind == MBIM_DUMP_SET;
}
BOOLEAN IsRI(ULONG Kind) {
    return Kind == MBIM_DUMP_RESPONSE || Kind == MBIM_DUMP_INDICATION;
}
BOOLEAN IsR(ULONG Kind) {
    return Kind == MBIM_DUMP_RESPONSE;
}
BOOLEAN IsI(ULONG Kind) {
    return Kind == MBIM_DUMP_INDICATION;
}

//
// The dumpers.
//
VOID DumpEmpty(ULONG, const UCHAR*, ULONG, const char* P) {
    Fixed(P, "mbim_dump_cid_empty");
}

// MBIM_DEVICE_CAPS_INFO.
VOID DumpDeviceCaps(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    static const char* const kFields[16] = {
        "DeviceType",
        "CellularClass",
        "VoiceClass",
        "SimClass",
        "DataClass",
        "SmsCaps",
        "ControlCaps",
        "MaxSessions",
        "CustomDataClassOffset",
        "CustomDataClassSize",
        "DeviceIdOffset",
        "DeviceIdSize",
        "FirmwareInfoOffset",
        "FirmwareInfoSize",
        "HardwareInfoOffset",
        "HardwareInfoSize",
    };
    if (!IsR(K)) {
        return;
    }
    for (ULONG i = 0; i < 16; i++) {
        (void)Word(B, L, 4 * i, P, kFields[i]);
    }
    Text(B, L, 32, P, "CustomDataClass");
    Text(B, L, 40, P, "DeviceId");
    Text(B, L, 48, P, "FirmwareInfo");
    Text(B, L, 56, P, "HardwareInfo");
}

// MBIM_SUBSCRIBER_READY_INFO.
VOID DumpSubscriberReadyStatus(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (!IsRI(K)) {
        return;
    }
    (void)Word(B, L, 0, P, "ReadyState");
    (void)Word(B, L, 4, P, "SubscriberIdOffset");
    (void)Word(B, L, 8, P, "SubscriberIdSize");
    (void)Word(B, L, 12, P, "SimIccIdOffset");
    (void)Word(B, L, 16, P, "SimIccIdSize");
    (void)Word(B, L, 20, P, "ReadyInfo");
    (void)Word(B, L, 24, P, "ElementCount");
    Text(B, L, 4, P, "SubscriberId");
    Text(B, L, 12, P, "SimIccId");
}

// MBIM_SET_RADIO_STATE; MBIM_RADIO_STATE_INFO.
VOID DumpRadioState(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsS(K)) {
        (void)Word(B, L, 0, P, "RadioState");
    } else if (IsRI(K)) {
        (void)Word(B, L, 0, P, "HwRadioState");
        (void)Word(B, L, 4, P, "SwRadioState");
    }
}

// MBIM_SET_PIN (the PINs are not printed); MBIM_PIN_INFO.
VOID DumpPin(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsS(K)) {
        (void)Word(B, L, 0, P, "PinType");
        (void)Word(B, L, 4, P, "PinOperation");
    } else if (IsR(K)) {
        (void)Word(B, L, 0, P, "PinType");
        (void)Word(B, L, 4, P, "PinState");
        (void)Word(B, L, 8, P, "RemainingAttempts");
    }
}

// MBIM_PIN_LIST_INFO: ten 16-byte MBIM_PIN_DESC, PinMode first in each.
VOID DumpPinList(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (!IsR(K)) {
        return;
    }
    Named(B, L, 0, P, "PinDescPin1.PinMode", kPinMode);
    (void)Word(B, L, 16, P, "PinDescPin2.PinMode");
}

// MBIM_PROVIDER: ProviderIdOffset 0, ProviderIdSize 4, ProviderState 8, ProviderNameOffset 12,
// ProviderNameSize 16, CellularClass 20, Rssi 24, ErrorRate 28.
VOID DumpHomeProvider(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (!IsS(K) && !IsR(K)) {
        return;
    }
    Named(B, L, 8, P, "ProviderState", kProviderState);
    (void)Word(B, L, 20, P, "CellularClass");
    (void)Word(B, L, 0, P, "ProviderIdOffset");
    (void)Word(B, L, 4, P, "ProviderIdSize");
    Text(B, L, 0, P, "ProviderId");
    (void)Word(B, L, 12, P, "ProviderNameOffset");
    (void)Word(B, L, 16, P, "ProviderNameSize");
    HexText(B, L, 12, P, "ProviderName");
    (void)Word(B, L, 24, P, "Rssi");
    (void)Word(B, L, 28, P, "ErrorRate");
}

// MBIM_PROVIDERS.
VOID DumpElementCountRI(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsRI(K)) {
        (void)Word(B, L, 0, P, "ElementCount");
    }
}

// MBIM_SET_REGISTRATION_STATE: ProviderIdOffset 0, ProviderIdSize 4, RegisterAction 8, DataClass 12;
// MBIM_REGISTRATION_STATE_INFO: NwError 0, RegisterState 4, RegisterMode 8, AvailableDataClasses 12,
// CurrentCellularClass 16.
VOID DumpRegisterState(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsS(K)) {
        (void)Word(B, L, 8, P, "RegisterAction");
        (void)Word(B, L, 12, P, "DataClass");
    } else if (IsRI(K)) {
        Named(B, L, 4, P, "RegisterState", kRegisterState);
        Named(B, L, 8, P, "RegisterMode", kRegisterMode);
        (void)Word(B, L, 12, P, "AvailableDataClasses");
        Named(B, L, 16, P, "CurrentCellularClass", kCellularClass);
    }
}

// MBIM_SET_PACKET_SERVICE; MBIM_PACKET_SERVICE_INFO: NwError 0, PacketServiceState 4,
// HighestAvailableDataClass 8, UplinkSpeed 12 and DownlinkSpeed 20 (64 bits each, low half first).
VOID DumpPacketService(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsS(K)) {
        (void)Word(B, L, 0, P, "PacketServiceAction");
    } else if (IsRI(K)) {
        (void)Word(B, L, 0, P, "NwError");
        Named(B, L, 4, P, "PacketServiceState", kPacketServiceState);
        (void)Word(B, L, 8, P, "HighestAvailableDataClass");
        (void)Word(B, L, 12, P, "UplinkSpeed (low 32 bits)");
        (void)Word(B, L, 20, P, "DownlinkSpeed (low 32 bits)");
    }
}

// MBIM_SET_SIGNAL_STATE; MBIM_SIGNAL_STATE_INFO.
VOID DumpSignalState(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsS(K)) {
        (void)Word(B, L, 0, P, "SignalStrengthInterval");
        (void)Word(B, L, 4, P, "RssiThreshold");
        (void)Word(B, L, 8, P, "ErrorRateThreshold");
    } else if (IsRI(K)) {
        (void)Word(B, L, 0, P, "Rssi");
        (void)Word(B, L, 4, P, "ErrorRate");
        (void)Word(B, L, 8, P, "SignalStrengthInterval");
        (void)Word(B, L, 12, P, "RssiThreshold");
        (void)Word(B, L, 16, P, "ErrorRateThreshold");
    }
}

// Query and MBIM_SET_CONNECT: SessionId 0, ActivationCommand 4; MBIM_CONNECT_INFO: SessionId 0,
// ActivationState 4, VoiceCallState 8, IPType 12, ContextType 16 (UUID), NwError 32.
VOID DumpConnect(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsQ(K)) {
        (void)Word(B, L, 0, P, "SessionId");
    } else if (IsS(K)) {
        (void)Word(B, L, 0, P, "SessionId");
        TwoWay(B, L, 4, P, "ActivationCommand", "MBIMActivationCommandActivate",
               "MBIMActivationCommandDeactivate");
    } else if (IsRI(K)) {
        (void)Word(B, L, 0, P, "SessionId");
        Named(B, L, 4, P, "ActivationState", kActivationState);
        (void)Word(B, L, 12, P, "IPType");
        Uuid(B, L, 16, P, "ContextType", FALSE);
        (void)Word(B, L, 32, P, "NwError");
    }
}

// MBIM_SET_PROVISIONED_CONTEXT; MBIM_PROVISIONED_CONTEXTS_INFO.
VOID DumpProvisionedContexts(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsS(K)) {
        Words(B, L, 1, P);
    } else if (IsRI(K)) {
        (void)Word(B, L, 0, P, "ElementCount");
    }
}

// MBIM_IP_CONFIGURATION_INFO: SessionId 0, IPv4ConfigurationAvailable 4, IPv6ConfigurationAvailable 8,
// IPv4AddressCount 12, IPv4AddressOffset 16, IPv6AddressCount 20, IPv6AddressOffset 24,
// IPv4GatewayOffset 28, IPv6GatewayOffset 32, IPv4DnsServerCount 36, IPv4DnsServerOffset 40,
// IPv6DnsServerCount 44, IPv6DnsServerOffset 48, IPv4Mtu 52. An MBIM_IPV4_ELEMENT is
// OnLinkPrefixLength, then the four address bytes.
VOID DumpIpConfiguration(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsQ(K)) {
        (void)Word(B, L, 0, P, "SessionId");
        return;
    }
    if (!IsR(K)) {
        return;
    }
    ULONG available = 0;
    (void)Word(B, L, 0, P, "SessionId");
    if (!Word(B, L, 4, P, "IPv4ConfigurationAvailable", &available) || available == 0) {
        return;
    }
    ULONG offset = 0;
    (void)Word(B, L, 12, P, "IPv4AddressCount");
    const BOOLEAN haveAddress = Word(B, L, 16, P, "IPv4AddressOffset", &offset);
    if ((available & 1) != 0) {
        if (haveAddress && InRange(L, offset, 8)) {
            Ipv4(B, L, offset + 4, P, "IPv4Address");
            (void)Word(B, L, offset, P, "OnLinkPrefixLength");
        } else {
            Absent(P, "IPv4Address");
        }
    }
    if ((available & 2) != 0) {
        if (Read32(B, L, 28, &offset)) {
            Ipv4(B, L, offset, P, "IPv4Gateway");
        } else {
            Absent(P, "IPv4Gateway");
        }
    }
    if ((available & 4) != 0) {
        ULONG count = 0;
        if (Read32(B, L, 36, &count) && Read32(B, L, 40, &offset)) {
            Ipv4(B, L, offset, P, "IPv4DnsServer");
            if (count == 2) {
                if (offset <= 0xFFFFFFFFu - 4) {
                    Ipv4(B, L, offset + 4, P, "IPv4DnsServer");
                } else {
                    Absent(P, "IPv4DnsServer");
                }
            }
        } else {
            Absent(P, "IPv4DnsServer");
        }
    }
    if ((available & 8) != 0) {
        (void)Word(B, L, 52, P, "IPv4Mtu");
    }
}

// MBIM_DEVICE_SERVICES_INFO: DeviceServicesCount 0, MaxDssSessions 4, references from 8; an
// MBIM_DEVICE_SERVICE_ELEMENT is DeviceServiceId 0, DssPayload 16, MaxDssInstances 20, CidCount 24.
VOID DumpDeviceServices(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (!IsR(K)) {
        return;
    }
    ULONG count = 0;
    (void)Word(B, L, 0, P, "DeviceServicesCount", &count);
    (void)Word(B, L, 4, P, "MaxDssSessions");
    ForEachReference(B, L, count, 8, P, "DeviceService", [P](const UCHAR* E, ULONG Size) {
        Uuid(E, Size, 0, P, "DeviceServiceId", TRUE);
        (void)Word(E, Size, 24, P, "CidCount");
    });
}

// MBIM_DEVICE_SERVICE_SUBSCRIBE_LIST: ElementCount 0, references from 4; an MBIM_EVENT_ENTRY is
// DeviceServiceId 0, CidCount 16.
VOID DumpDeviceServiceSubscribeList(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (!IsS(K) && !IsR(K)) {
        return;
    }
    ULONG count = 0;
    (void)Word(B, L, 0, P, "ElementCount", &count);
    ForEachReference(B, L, count, 4, P, "Element", [P](const UCHAR* E, ULONG Size) {
        Uuid(E, Size, 0, P, "DeviceServiceId", TRUE);
        (void)Word(E, Size, 16, P, "CidCount");
    });
}

// MBIM_NETWORK_IDLE_HINT.
VOID DumpNetworkIdleHint(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsS(K) || IsR(K)) {
        TwoWay(B, L, 0, P, "NetworkIdleHintState", "MBIMNetworkIdleHintEnabled",
               "MBIMNetworkIdleHintDisabled");
    }
}

// MBIM_EMERGENCY_MODE_INFO.
VOID DumpEmergencyMode(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsRI(K)) {
        (void)Word(B, L, 0, P, "EmergencyMode");
    }
}

// MBIM_PACKET_FILTERS: SessionId 0, PacketFiltersCount 4, references from 8; an
// MBIM_SINGLE_PACKET_FILTER is FilterSize 0, PacketFilterOffset 4, PacketMaskOffset 8.
VOID DumpIpPacketFilters(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (!IsS(K) && !IsR(K)) {
        return;
    }
    ULONG count = 0;
    (void)Word(B, L, 0, P, "SessionId");
    (void)Word(B, L, 4, P, "PacketFiltersCount", &count);
    ForEachReference(B, L, count, 8, P, "PacketFilter", [P](const UCHAR* E, ULONG Size) {
        (void)Word(E, Size, 0, P, "FilterSize");
        (void)Word(E, Size, 4, P, "PacketFilterOffset");
        (void)Word(E, Size, 8, P, "PacketMaskOffset");
    });
}

// MBIM_PROVIDERS, set and response or indication alike.
VOID DumpMulticarrierProviders(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsS(K) || IsRI(K)) {
        (void)Word(B, L, 0, P, "ElementCount");
    }
}

// Rows that print their first words as numbers, by kind: Q, S, R and I give the word count of each
// kind (0: nothing for that kind).
template <ULONG Q, ULONG S, ULONG R, ULONG I>
VOID DumpWords(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    const ULONG count = IsQ(K) ? Q : IsS(K) ? S : IsR(K) ? R : IsI(K) ? I : 0;
    Words(B, L, count, P);
}

// MBIM_MS_VERSION_INFO: bcdMbimVersion and bcdMbimExtendedVersion, 16 bits each.
VOID DumpVersion(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (!IsQ(K) && !IsRI(K)) {
        return;
    }
    if (InRange(L, 0, 2)) {
        DoTraceMessage(TRACE_UDE, "%s bcdMbimVersion 0x%04x", P, (ULONG)B[0] | ((ULONG)B[1] << 8));
    } else {
        Absent(P, "bcdMbimVersion");
    }
    if (InRange(L, 2, 2)) {
        DoTraceMessage(TRACE_UDE, "%s bcdMbimExtendedVersion 0x%04x", P, (ULONG)B[2] | ((ULONG)B[3] << 8));
    } else {
        Absent(P, "bcdMbimExtendedVersion");
    }
}

// MBIM_MS_SET_SAR_CONFIG: SARMode 0, SARBackOffStatus 4, ElementCount 8; MBIM_MS_SAR_CONFIG_INFO:
// SARMode 0, SARBackOffStatus 4, SARWifiIntegration 8, ElementCount 12.
VOID DumpSarConfig(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsS(K)) {
        Named(B, L, 0, P, "SARMode", kSarMode);
        Named(B, L, 4, P, "SARBackOffStatus", kSarBackOffStatus);
        (void)Word(B, L, 8, P, "ElementCount");
    } else if (IsRI(K)) {
        Named(B, L, 0, P, "SARMode", kSarMode);
        Named(B, L, 4, P, "SARBackOffStatus", kSarBackOffStatus);
        Named(B, L, 8, P, "SARWifiIntegration", kSarWifiIntegration);
        (void)Word(B, L, 12, P, "ElementCount");
    }
}

// MBIM_MS_SET_TRANSMISSION_STATUS: ChannelNotification 0; MBIM_MS_TRANSMISSION_STATUS_INFO:
// ChannelNotification 0, TransmissionStatus 4.
VOID DumpTransmissionStatus(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsS(K)) {
        Named(B, L, 0, P, "ChannelNotification", kTransmissionNotification);
    } else if (IsRI(K)) {
        Named(B, L, 0, P, "ChannelNotification", kTransmissionNotification);
        Named(B, L, 4, P, "TransmissionStatus", kTransmissionState);
    }
}

// MBIM_MS_SET_UICC_APDU: Channel 0, SecureMessaging 4, Type 8, CommandSize 12, CommandOffset 16;
// MBIM_MS_UICC_APDU_INFO: Status, ResponseSize, ResponseOffset.
VOID DumpUiccApdu(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsS(K)) {
        (void)Word(B, L, 0, P, "Channel");
        Named(B, L, 4, P, "SecureMessaging", kUiccSecureMessaging);
        Named(B, L, 8, P, "Type", kUiccClassByteType);
        (void)Word(B, L, 12, P, "CommandSize");
        (void)Word(B, L, 16, P, "CommandOffset");
    } else if (IsRI(K)) {
        Words(B, L, 3, P);
    }
}

// MBIM_MS_SET_UICC_RESET: PassThroughAction; MBIM_MS_UICC_RESET_INFO: PassThroughStatus.
VOID DumpUiccReset(ULONG K, const UCHAR* B, ULONG L, const char* P) {
    if (IsS(K)) {
        Named(B, L, 0, P, "PassThroughAction", kUiccPassThroughAction);
    } else if (IsRI(K)) {
        Named(B, L, 0, P, "PassThroughStatus", kUiccPassThroughStatus);
    }
}

VOID DumpDeviceReset(ULONG, const UCHAR*, ULONG, const char* P) {
    Fixed(P, "mbim_dump_basic_IP_Connectivity_Extensions_Device_Reset");
}
VOID DumpBaseStationsInfo(ULONG, const UCHAR*, ULONG, const char* P) {
    Fixed(P, "mbim_dump_basic_ip_Connectivity_Extensions_BASE_STATIONS_INFO");
}
VOID DumpUiccAccessRecord(ULONG, const UCHAR*, ULONG, const char* P) {
    Fixed(P, "mbim_dump_UICC_ACCESS_RECORD");
}
VOID DumpHostShutdown(ULONG, const UCHAR*, ULONG, const char* P) {
    Fixed(P, "mbim_dump_MSHOSTSHUTDOWN");
}
VOID DumpHostPreShutdown(ULONG, const UCHAR*, ULONG, const char* P) {
    Fixed(P, "mbim_dump_MSHOSTPRESHUTDOWN");
}

//
// The command table: a row matches when both the CID and the service's UUID text do.
//
struct CommandRow {
    const char* Name;
    const char* UuidText;
    ULONG Cid;
    PMBIM_CID_DUMPER Dumper;
};

const CommandRow kCommands[] = {
    {"MBIM_CID_DEVICE_CAPS", UUID_BASIC_CONNECT_TEXT, 1, DumpDeviceCaps},
    {"MBIM_CID_SUBSCRIBER_READY_STATUS", UUID_BASIC_CONNECT_TEXT, 2, DumpSubscriberReadyStatus},
    {"MBIM_CID_RADIO_STATE", UUID_BASIC_CONNECT_TEXT, 3, DumpRadioState},
    {"MBIM_CID_PIN", UUID_BASIC_CONNECT_TEXT, 4, DumpPin},
    {"MBIM_CID_PIN_LIST", UUID_BASIC_CONNECT_TEXT, 5, DumpPinList},
    {"MBIM_CID_HOME_PROVIDER", UUID_BASIC_CONNECT_TEXT, 6, DumpHomeProvider},
    {"MBIM_CID_PREFERRED_PROVIDERS", UUID_BASIC_CONNECT_TEXT, 7, DumpElementCountRI},
    {"MBIM_CID_VISIBLE_PROVIDERS", UUID_BASIC_CONNECT_TEXT, 8, DumpEmpty},
    {"MBIM_CID_REGISTER_STATE", UUID_BASIC_CONNECT_TEXT, 9, DumpRegisterState},
    {"MBIM_CID_PACKET_SERVICE", UUID_BASIC_CONNECT_TEXT, 10, DumpPacketService},
    {"MBIM_CID_SIGNAL_STATE", UUID_BASIC_CONNECT_TEXT, 11, DumpSignalState},
    {"MBIM_CID_CONNECT", UUID_BASIC_CONNECT_TEXT, 12, DumpConnect},
    {"MBIM_CID_PROVISIONED_CONTEXTS", UUID_BASIC_CONNECT_TEXT, 13, DumpProvisionedContexts},
    {"MBIM_CID_SERVICE_ACTIVATION", UUID_BASIC_CONNECT_TEXT, 14, DumpEmpty},
    {"MBIM_CID_IP_CONFIGURATION", UUID_BASIC_CONNECT_TEXT, 15, DumpIpConfiguration},
    {"MBIM_CID_DEVICE_SERVICES", UUID_BASIC_CONNECT_TEXT, 16, DumpDeviceServices},
    {"MBIM_CID_DEVICE_SERVICE_SUBSCRIBE_LIST", UUID_BASIC_CONNECT_TEXT, 19, DumpDeviceServiceSubscribeList},
    {"MBIM_CID_PACKET_STATISTICS", UUID_BASIC_CONNECT_TEXT, 20, DumpEmpty},
    {"MBIM_CID_NETWORK_IDLE_HINT", UUID_BASIC_CONNECT_TEXT, 21, DumpNetworkIdleHint},
    {"MBIM_CID_EMERGENCY_MODE", UUID_BASIC_CONNECT_TEXT, 22, DumpEmergencyMode},
    {"MBIM_CID_IP_PACKET_FILTERS", UUID_BASIC_CONNECT_TEXT, 23, DumpIpPacketFilters},
    {"MBIM_CID_MULTICARRIER_PROVIDERS", UUID_BASIC_CONNECT_TEXT, 24, DumpMulticarrierProviders},

    {"MBIM_CID_MS_PROVISIONED_CONTEXT_V2", UUID_BASIC_CONNECT_EXTENSIONS_TEXT, 1, DumpWords<0, 1, 0, 0>},
    {"MBIM_CID_MS_NETWORK_BLACKLIST", UUID_BASIC_CONNECT_EXTENSIONS_TEXT, 2, DumpWords<0, 2, 0, 0>},
    {"MBIM_CID_MS_LTE_ATTACH_CONFIG", UUID_BASIC_CONNECT_EXTENSIONS_TEXT, 3, DumpWords<0, 2, 2, 2>},
    {"MBIM_CID_MS_LTE_ATTACH_STATUS", UUID_BASIC_CONNECT_EXTENSIONS_TEXT, 4, DumpWords<0, 0, 2, 2>},
    {"MBIM_CID_MS_SYS_CAPS", UUID_BASIC_CONNECT_EXTENSIONS_TEXT, 5, DumpWords<0, 0, 4, 4>},
    {"MBIM_CID_MS_DEVICE_CAPS_V2", UUID_BASIC_CONNECT_EXTENSIONS_TEXT, 6, DumpWords<0, 0, 3, 3>},
    {"MBIM_CID_MS_DEVICE_SLOT_MAPPINGS", UUID_BASIC_CONNECT_EXTENSIONS_TEXT, 7, DumpWords<0, 0, 1, 1>},
    {"MBIM_CID_MS_SLOT_INFO_STATUS", UUID_BASIC_CONNECT_EXTENSIONS_TEXT, 8, DumpWords<1, 0, 2, 2>},
    {"MBIM_CID_MS_DEVICE_RESET", UUID_BASIC_CONNECT_EXTENSIONS_TEXT, 10, DumpDeviceReset},
    {"MBIM_CID_BASE_STATIONS_INFO", UUID_BASIC_CONNECT_EXTENSIONS_TEXT, 11, DumpBaseStationsInfo},
    {"MBIM_CID_MS_PIN_EX", UUID_BASIC_CONNECT_EXTENSIONS_TEXT, 14, DumpWords<1, 1, 2, 2>},
    {"MBIM_CID_VERSION", UUID_BASIC_CONNECT_EXTENSIONS_TEXT, 15, DumpVersion},

    {"UUID_VOICEEXTENSIONS", UUID_VOICEEXTENSIONS_TEXT, 10, DumpWords<0, 0, 6, 6>},

    {"MBIM_CID_MS_SAR_CONFIG", UUID_MS_SARCONTROL_TEXT, 1, DumpSarConfig},
    {"MBIM_CID_MS_TRANSMISSION_STATUS", UUID_MS_SARCONTROL_TEXT, 2, DumpTransmissionStatus},

    {"MBIM_CID_MS_UICC_ATR", UUID_MS_UICC_LOW_LEVEL_TEXT, 1, DumpWords<0, 0, 2, 2>},
    {"MBIM_CID_MS_UICC_OPEN_CHANNEL", UUID_MS_UICC_LOW_LEVEL_TEXT, 2, DumpWords<0, 4, 4, 4>},
    {"MBIM_CID_MS_UICC_CLOSE_CHANNEL", UUID_MS_UICC_LOW_LEVEL_TEXT, 3, DumpWords<0, 2, 1, 1>},
    {"MBIM_CID_MS_UICC_APDU", UUID_MS_UICC_LOW_LEVEL_TEXT, 4, DumpUiccApdu},
    {"MBIM_CID_MS_UICC_TERMINAL_CAPABILITY", UUID_MS_UICC_LOW_LEVEL_TEXT, 5, DumpWords<0, 1, 1, 1>},
    {"MBIM_CID_MS_UICC_RESET", UUID_MS_UICC_LOW_LEVEL_TEXT, 6, DumpUiccReset},
    {"MBIM_CID_MS_UICC_APP_LIST", UUID_MS_UICC_LOW_LEVEL_TEXT, 7, DumpWords<0, 0, 5, 5>},
    {"MBIM_CID_MS_UICC_FILE_STATUS", UUID_MS_UICC_LOW_LEVEL_TEXT, 8, DumpWords<5, 0, 8, 8>},
    {"MBIM_CID_MS_UICC_ACCESS_BINARY", UUID_MS_UICC_LOW_LEVEL_TEXT, 9, DumpWords<1, 0, 1, 1>},
    {"MBIM_CID_MS_UICC_ACCESS_RECORD", UUID_MS_UICC_LOW_LEVEL_TEXT, 10, DumpUiccAccessRecord},

    {"CID_MBIM_MSHOSTSHUTDOWN", UUID_MS_HOSTSHUTDOWN_TEXT, 1, DumpHostShutdown},
    {"CID_MBIM_MSHOSTPRESHUTDOWN", UUID_MS_HOSTSHUTDOWN_TEXT, 2, DumpHostPreShutdown},

    {"MBIM_CID_SMS_CONFIGURATION", UUID_SMS_TEXT, 1, DumpWords<0, 0, 3, 6>},
    {"MBIM_CID_SMS_READ", UUID_SMS_TEXT, 2, DumpWords<3, 0, 2, 2>},
    {"MBIM_CID_SMS_SEND", UUID_SMS_TEXT, 3, DumpEmpty},
    {"MBIM_CID_SMS_DELETE", UUID_SMS_TEXT, 4, DumpEmpty},
    {"MBIM_CID_SMS_MESSAGE_STORE_STATUS", UUID_SMS_TEXT, 5, DumpWords<0, 0, 2, 2>},

    {"MBIM_CID_UUID_USSD", UUID_USSD_TEXT, 1, DumpEmpty},

    {"MBIM_CID_PHONEBOOK_CONFIGURATION", UUID_PHONEBOOK_TEXT, 1, DumpEmpty},
    {"MBIM_CID_PHONEBOOK_READ", UUID_PHONEBOOK_TEXT, 2, DumpEmpty},
    {"MBIM_CID_PHONEBOOK_DELETE", UUID_PHONEBOOK_TEXT, 3, DumpEmpty},
    {"MBIM_CID_PHONEBOOK_WRITE", UUID_PHONEBOOK_TEXT, 4, DumpEmpty},

    {"MBIM_CID_STK_PAC", UUID_STK_TEXT, 1, DumpEmpty},
    {"MBIM_CID_STK_TERMINAL_RESPONSE", UUID_STK_TEXT, 2, DumpEmpty},
    {"MBIM_CID_STK_ENVELOPE", UUID_STK_TEXT, 3, DumpEmpty},

    {"MBIM_CID_AKA_UUID_AUTH", UUID_AUTH_TEXT, 1, DumpEmpty},
    {"MBIM_CID_AKAP_UUID_AUTH", UUID_AUTH_TEXT, 2, DumpEmpty},
    {"MBIM_CID_SIM_UUID_AUTH", UUID_AUTH_TEXT, 3, DumpEmpty},

    {"MBIM_CID_DSS_CONNECT", UUID_DSS_TEXT, 1, DumpEmpty},

    {"CID_MBIM_MSFWID_FIRMWAREID", UUID_MSFWID_TEXT, 1, DumpEmpty},

    {"CID_MBIM_CHANGE_EMERGENCY", UUID_TARVELL_TEXT, 5, DumpEmpty},
    {"CID_MBIM_CHANGE_MODE", UUID_TARVELL_TEXT, 4, DumpEmpty},
};
static_assert(sizeof(kCommands) / sizeof(kCommands[0]) == 69, "69 command rows");

const CommandRow* FindCommand(ULONG Cid, const UCHAR Uuid[16]) {
    char text[MBIM_UUID_TEXT_LENGTH + 1];
    UuidToText(Uuid, text);
    for (const CommandRow& row : kCommands) {
        if (row.Cid == Cid && SameText(row.UuidText, text)) {
            return &row;
        }
    }
    return NULL;
}

}  // namespace

const char* MbimServiceName(const UCHAR Uuid[16]) {
    char text[MBIM_UUID_TEXT_LENGTH + 1];
    UuidToText(Uuid, text);
    for (const ServiceRow& row : kServices) {
        if (SameText(row.UuidText, text)) {
            return row.Name;
        }
    }
    return "UNKNOWN";
}

const char* MbimCidName(ULONG Cid, const UCHAR Uuid[16]) {
    const CommandRow* row = FindCommand(Cid, Uuid);
    return row != NULL ? row->Name : "UNKNOWN";
}

PMBIM_CID_DUMPER MbimCidDumper(ULONG Cid, const UCHAR Uuid[16]) {
    const CommandRow* row = FindCommand(Cid, Uuid);
    return row != NULL ? row->Dumper : DumpEmpty;
}
