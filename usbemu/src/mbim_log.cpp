// The MBIM message log: LogPacket and the decode of one MBIM control message (header, message type,
// service, command and status names, the information buffer through the command's dumper), the message
// type and status names, and UUID text. Everything is read through bounds-checked little-endian reads of
// the caller's buffer, which is never written. Up to DISPATCH_LEVEL, any thread, no allocation: the
// prefix and hex text live on the caller's stack.
//
// The decode lines are trace messages of the driver's flag at no particular level (written whenever
// the driver's flag is traced); the hex lines are information-level and the refusals of a buffer
// without bytes error-level records of that flag.
#include "wendrel.h"

namespace {

// The MBIM header: MessageType, MessageLength, TransactionId.
constexpr ULONG kHeaderLength = 12;
constexpr ULONG kHexBytes = 32;
constexpr ULONG kHexPerLine = 16;

constexpr ULONG kOpenMsg = 1;
constexpr ULONG kCloseMsg = 2;
constexpr ULONG kCommandMsg = 3;
constexpr ULONG kOpenDone = 0x80000001u;
constexpr ULONG kCloseDone = 0x80000002u;
constexpr ULONG kCommandDone = 0x80000003u;
constexpr ULONG kIndicateStatusMsg = 0x80000007u;

const NamedValue kMessageTypes[] = {
    {1, "MBIM_OPEN_MSG"},
    {2, "MBIM_CLOSE_MSG"},
    {3, "MBIM_COMMAND_MSG"},
    {4, "MBIM_HOST_ERROR_MSG"},
    {0x80000001u, "MBIM_OPEN_DONE"},
    {0x80000002u, "MBIM_CLOSE_DONE"},
    {0x80000003u, "MBIM_COMMAND_DONE"},
    {0x80000004u, "MBIM_FUNCTION_ERROR_MSG"},
    {0x80000007u, "MBIM_INDICATE_STATUS_MSG"},
};

// The MBIM status codes (24 is not one); the two names cut short are kept as they are.
const NamedValue kStatuses[] = {
    {0, "MBIM_STATUS_SUCCESS"},
    {1, "MBIM_STATUS_BUSY"},
    {2, "MBIM_STATUS_FAILURE"},
    {3, "MBIM_STATUS_SIM_NOT_INSERTED"},
    {4, "MBIM_STATUS_BAD_SIM"},
    {5, "MBIM_STATUS_PIN_REQUIRED"},
    {6, "MBIM_STATUS_PIN_DISABLED"},
    {7, "MBIM_STATUS_NOT_REGISTERED"},
    {8, "MBIM_STATUS_PROVIDERS_NOT_FOUND"},
    {9, "MBIM_STATUS_NO_DEVICE_SUPPORT"},
    {10, "MBIM_STATUS_PROVIDER_NOT_VISIBLE"},
    {11, "MBIM_STATUS_DATA_CLASS_NOT_AVAILABL"},
    {12, "MBIM_STATUS_PACKET_SERVICE_DETACHED"},
    {13, "MBIM_STATUS_MAX_ACTIVATED_CONTEX"},
    {14, "MBIM_STATUS_NOT_INITIALIZED"},
    {15, "MBIM_STATUS_VOICE_CALL_IN_PROGRESS"},
    {16, "MBIM_STATUS_CONTEXT_NOT_ACTIVATED"},
    {17, "MBIM_STATUS_SERVICE_NOT_ACTIVATED"},
    {18, "MBIM_STATUS_INVALID_ACCESS_STRING"},
    {19, "MBIM_STATUS_INVALID_USER_NAME_PWD"},
    {20, "MBIM_STATUS_RADIO_POWER_OFF"},
    {21, "MBIM_STATUS_INVALID_PARAMETERS"},
    {22, "MBIM_STATUS_READ_FAILURE"},
    {23, "MBIM_STATUS_WRITE_FAILURE"},
    {25, "MBIM_STATUS_NO_PHONEBOOK"},
    {26, "MBIM_STATUS_PARAMETER_TOO_LONG"},
    {27, "MBIM_STATUS_STK_BUSY"},
    {28, "MBIM_STATUS_OPERATION_NOT_ALLOWED"},
    {29, "MBIM_STATUS_MEMORY_FAILURE"},
    {30, "MBIM_STATUS_INVALID_MEMORY_INDEX"},
    {31, "MBIM_STATUS_MEMORY_FULL"},
    {32, "MBIM_STATUS_FILTER_NOT_SUPPORTED"},
    {33, "MBIM_STATUS_DSS_INSTANCE_LIMIT"},
    {34, "MBIM_STATUS_INVALID_DEVICE_SERVICE_OPERATION"},
    {35, "MBIM_STATUS_AUTH_INCORRECT_AUTN"},
    {36, "MBIM_STATUS_AUTH_SYNC_FAILURE"},
    {37, "MBIM_STATUS_AUTH_AMF_NOT_SET"},
    {100, "MBIM_STATUS_SMS_UNKNOWN_SMSC_ADDRESS"},
    {101, "MBIM_STATUS_SMS_NETWORK_TIMEOUT"},
    {102, "MBIM_STATUS_SMS_LANG_NOT_SUPPORTED"},
    {103, "MBIM_STATUS_SMS_ENCODING_NOT_SUPPORTED"},
    {104, "MBIM_STATUS_SMS_FORMAT_NOT_SUPPORTED"},
};
static_assert(sizeof(kStatuses) / sizeof(kStatuses[0]) == 42, "42 status rows");

// A 32-bit little-endian field at Offset, when all of its bytes lie within Length.
BOOLEAN ReadField(const UCHAR* Message, ULONG Length, ULONG Offset, ULONG* Value) {
    if (Offset > Length || Length - Offset < 4) {
        return FALSE;
    }
    const UCHAR* p = Message + Offset;
    *Value = (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
    return TRUE;
}

VOID PrintField(const UCHAR* Message, ULONG Length, ULONG Offset, const char* Prefix, const char* Label) {
    ULONG value = 0;
    if (ReadField(Message, Length, Offset, &value)) {
        DoTraceMessage(TRACE_UDE, "%s %s %u", Prefix, Label, value);
    } else {
        DoTraceMessage(TRACE_UDE, "%s %s (absent)", Prefix, Label);
    }
}

VOID PrintStatus(const UCHAR* Message, ULONG Length, ULONG Offset, const char* Prefix) {
    ULONG status = 0;
    if (ReadField(Message, Length, Offset, &status)) {
        DoTraceMessage(TRACE_UDE, "%s Status %s (%u)", Prefix, MbimStatusName(status), status);
    } else {
        DoTraceMessage(TRACE_UDE, "%s Status (absent)", Prefix);
    }
}

// DeviceServiceId at 20 and CID at 36, with their names; FALSE when either is not in the message.
BOOLEAN PrintServiceAndCid(const UCHAR* Message, ULONG Length, const char* Prefix, ULONG* Cid) {
    if (Length < 36) {
        DoTraceMessage(TRACE_UDE, "%s DeviceServiceId (absent)", Prefix);
        DoTraceMessage(TRACE_UDE, "%s CID (absent)", Prefix);
        return FALSE;
    }
    const UCHAR* uuid = Message + 20;
    char text[MBIM_UUID_TEXT_LENGTH + 1];
    UuidToText(uuid, text);
    DoTraceMessage(TRACE_UDE, "%s DeviceServiceId %s %s", Prefix, MbimServiceName(uuid), text);
    if (!ReadField(Message, Length, 36, Cid)) {
        DoTraceMessage(TRACE_UDE, "%s CID (absent)", Prefix);
        return FALSE;
    }
    DoTraceMessage(TRACE_UDE, "%s CID %s (%u)", Prefix, MbimCidName(*Cid, uuid), *Cid);
    return TRUE;
}

// InformationBufferLength at LengthOffset and the information buffer after it, cut at the message's
// end, handed to the command's dumper when it is not empty. Prefix is the body prefix.
VOID DumpInformationBuffer(const UCHAR* Message, ULONG Length, BOOLEAN HaveCid, ULONG Cid, ULONG LengthOffset,
                           ULONG Kind, const char* Prefix) {
    ULONG infoLength = 0;
    if (!ReadField(Message, Length, LengthOffset, &infoLength)) {
        DoTraceMessage(TRACE_UDE, "%s InformationBufferLength (absent)", Prefix);
        return;
    }
    DoTraceMessage(TRACE_UDE, "%s InformationBufferLength %u", Prefix, infoLength);
    if (infoLength == 0 || !HaveCid) {
        return;
    }
    // The buffer starts right after its length field, which lies within the message.
    const ULONG start = LengthOffset + 4;
    const ULONG available = Length - start;
    ULONG usable = infoLength;
    if (usable > available) {
        DoTraceMessage(TRACE_UDE, "%s InformationBufferLength runs past the message: %u bytes decoded",
                       Prefix, available);
        usable = available;
    }
    char infoPrefix[32];
    RtlStringCbCopyA(infoPrefix, sizeof(infoPrefix), Prefix);
    RtlStringCbCatA(infoPrefix, sizeof(infoPrefix), "  ");
    MbimCidDumper(Cid, Message + 20)(Kind, Message + start, usable, infoPrefix);
}

}  // namespace

const char* MbimMessageTypeName(ULONG MessageType) {
    return NameOf(kMessageTypes, MessageType);
}

const char* MbimStatusName(ULONG Status) {
    return NameOf(kStatuses, Status);
}

VOID UuidToText(const UCHAR Uuid[16], char* Text) {
    static const char kDigits[] = "0123456789abcdef";
    ULONG at = 0;
    for (ULONG i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            Text[at++] = '-';
        }
        Text[at++] = kDigits[Uuid[i] >> 4];
        Text[at++] = kDigits[Uuid[i] & 0xF];
    }
    Text[at] = '\0';
}

VOID mbim_dump(const UCHAR* Message, ULONG Length) {
    ULONG type = 0;
    ULONG messageLength = 0;
    ULONG transactionId = 0;
    if (Message == NULL || Length < kHeaderLength) {
        return;
    }
    (void)ReadField(Message, Length, 0, &type);
    (void)ReadField(Message, Length, 4, &messageLength);
    (void)ReadField(Message, Length, 8, &transactionId);
    if (messageLength != Length) {
        DoTraceMessage(TRACE_UDE, "mbim_dump: MessageLength %u, buffer length %u: not decoded", messageLength,
                       Length);
        return;
    }
    char prefix[32] = {(type & 0x80000000u) != 0 ? 'R' : 'S', '\0'};
    DoTraceMessage(TRACE_UDE, "%s MessageLength %u", prefix, messageLength);
    DoTraceMessage(TRACE_UDE, "%s MessageType %s (0x%08x)", prefix, MbimMessageTypeName(type), type);
    DoTraceMessage(TRACE_UDE, "%s TransactionId %u", prefix, transactionId);
    DoTraceMessage(TRACE_UDE, "%s", prefix);
    RtlStringCbCatA(prefix, sizeof(prefix), "  ");

    ULONG cid = 0;
    ULONG value = 0;
    BOOLEAN haveCid = FALSE;
    switch (type) {
        case kOpenMsg:
            PrintField(Message, Length, 12, prefix, "MaxControlTransfer");
            break;
        case kCloseMsg:
            break;
        case kOpenDone:
        case kCloseDone:
            PrintStatus(Message, Length, 12, prefix);
            break;
        case kCommandMsg:
            haveCid = PrintServiceAndCid(Message, Length, prefix, &cid);
            if (ReadField(Message, Length, 40, &value)) {
                DoTraceMessage(TRACE_UDE, "%s CommandType %s (%u)", prefix,
                               value != 0 ? "MBIM_CID_CMD_TYPE_SET" : "MBIM_CID_CMD_TYPE_QUERY", value);
            } else {
                DoTraceMessage(TRACE_UDE, "%s CommandType (absent)", prefix);
            }
            // The dumper sees the CommandType as it stands.
            DumpInformationBuffer(Message, Length, haveCid && Length >= 44, cid, 44, value, prefix);
            break;
        case kCommandDone:
            haveCid = PrintServiceAndCid(Message, Length, prefix, &cid);
            PrintStatus(Message, Length, 40, prefix);
            DumpInformationBuffer(Message, Length, haveCid, cid, 44, MBIM_DUMP_RESPONSE, prefix);
            break;
        case kIndicateStatusMsg:
            prefix[0] = 'I';
            haveCid = PrintServiceAndCid(Message, Length, prefix, &cid);
            DumpInformationBuffer(Message, Length, haveCid, cid, 40, MBIM_DUMP_INDICATION, prefix);
            break;
        default:
            DoTraceMessage(TRACE_UDE, "mbim_dump: message type 0x%08x is not decoded", type);
            break;
    }
}

VOID LogPacket(const UCHAR* Bytes, LONG Length) {
    // Trace calls are made at up to DISPATCH_LEVEL; nothing is formatted when the flag is not traced.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL || !WPP_FLAG_ENABLED(TRACE_UDE)) {
        return;
    }
    if (Length == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "LogPacket: empty buffer");
        return;
    }
    if (Length < 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "LogPacket: negative length %d", Length);
        return;
    }
    if (Bytes == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "LogPacket: no buffer for %d bytes", Length);
        return;
    }
    mbim_dump(Bytes, (ULONG)Length);

    static const char kDigits[] = "0123456789abcdef";
    const ULONG count = (ULONG)Length < kHexBytes ? (ULONG)Length : kHexBytes;
    for (ULONG line = 0; line < count; line += kHexPerLine) {
        char text[kHexPerLine * 3 + 1];
        ULONG at = 0;
        for (ULONG i = line; i < count && i < line + kHexPerLine; i++) {
            text[at++] = ' ';
            text[at++] = kDigits[Bytes[i] >> 4];
            text[at++] = kDigits[Bytes[i] & 0xF];
        }
        text[at] = '\0';
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%s", text);
    }
}
