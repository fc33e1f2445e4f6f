// MBIM 1.0 control-message vocabulary of the module's MBIM function: message types, header sizes,
// protocol error codes, status codes, the device services the function offers and their CIDs. All
// multi-byte fields on the wire are little-endian; service UUIDs travel in the byte order of their
// text form. Plain constants, usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sim::mbim {

// Message types. Host-to-device types have bit 31 clear, device-to-host types have it set.
constexpr uint32_t kOpenMsg = 0x00000001;
constexpr uint32_t kCloseMsg = 0x00000002;
constexpr uint32_t kCommandMsg = 0x00000003;
constexpr uint32_t kHostErrorMsg = 0x00000004;
constexpr uint32_t kOpenDone = 0x80000001;
constexpr uint32_t kCloseDone = 0x80000002;
constexpr uint32_t kCommandDone = 0x80000003;
constexpr uint32_t kFunctionErrorMsg = 0x80000004;
constexpr uint32_t kIndicateStatusMsg = 0x80000007;

// Sizes: header {MessageType, MessageLength, TransactionId}, fragment header {TotalFragments,
// CurrentFragment}, and the fixed parts before the information buffer.
constexpr size_t kHeaderSize = 12;
constexpr size_t kFragmentHeaderSize = 8;
constexpr size_t kOpenSize = 16;
constexpr size_t kCloseSize = 12;
constexpr size_t kStatusMsgSize = 16;     // OPEN_DONE, CLOSE_DONE, HOST_ERROR, FUNCTION_ERROR
constexpr size_t kCommandFixedSize = 48;  // up to and including InformationBufferLength
constexpr size_t kCommandDoneFixedSize = 48;
constexpr size_t kIndicateFixedSize = 44;
// The smallest MaxControlTransfer a host may ask for.
constexpr uint32_t kMinControlTransfer = 64;

// Command types of MBIM_COMMAND_MSG.
constexpr uint32_t kCommandTypeQuery = 0;
constexpr uint32_t kCommandTypeSet = 1;

// ErrorStatusCode of MBIM_HOST_ERROR_MSG and MBIM_FUNCTION_ERROR_MSG.
enum ProtocolError : uint32_t {
    kErrorTimeoutFragment = 1,
    kErrorFragmentOutOfSequence = 2,
    kErrorLengthMismatch = 3,
    kErrorDuplicatedTid = 4,
    kErrorNotOpened = 5,
    kErrorUnknown = 6,
    kErrorCancel = 7,
    kErrorMaxTransfer = 8,
};

// Status of OPEN_DONE, CLOSE_DONE and COMMAND_DONE (the ones this function answers with).
enum Status : uint32_t {
    kStatusSuccess = 0,
    kStatusBusy = 1,
    kStatusFailure = 2,
    kStatusSimNotInserted = 3,
    kStatusBadSim = 4,
    kStatusNotRegistered = 7,
    kStatusNoDeviceSupport = 9,
    kStatusNotInitialized = 14,
    kStatusRadioPowerOff = 20,
    kStatusInvalidParameters = 21,
    kStatusReadFailure = 22,
    kStatusWriteFailure = 23,
    kStatusOperationNotAllowed = 28,
};

using Uuid = std::array<uint8_t, 16>;

namespace detail {
constexpr uint8_t HexDigit(char c) {
    return c >= '0' && c <= '9'   ? static_cast<uint8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<uint8_t>(c - 'A' + 10)
                                  : throw "not a hex digit";
}
}  // namespace detail

// Wire bytes of a UUID written as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", optionally in braces.
constexpr Uuid UuidFromText(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    if (text.size() != 36) {
        throw "a UUID text has 36 characters";
    }
    Uuid uuid{};
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '-') {
            continue;
        }
        uuid[n / 2] = static_cast<uint8_t>(uuid[n / 2] << 4 | detail::HexDigit(text[i]));
        ++n;
    }
    if (n != 32) {
        throw "a UUID text has 32 hex digits";
    }
    return uuid;
}

// The basic connect service and the vendor device service.
constexpr Uuid kUuidBasicConnect = UuidFromText("a289cc33-bcbb-8b4f-b6b0-133ec2aae6df");
constexpr std::string_view kVendorDeviceServiceIdText = "{84604960-8059-1605-65DC-ADEFABAAED27}";
constexpr Uuid kUuidVendor = UuidFromText(kVendorDeviceServiceIdText);

// Basic connect CIDs.
enum BasicConnectCid : uint32_t {
    kCidDeviceCaps = 1,
    kCidSubscriberReadyStatus = 2,
    kCidRadioState = 3,
    kCidPin = 4,
    kCidPinList = 5,
    kCidHomeProvider = 6,
    kCidPreferredProviders = 7,
    kCidVisibleProviders = 8,
    kCidRegisterState = 9,
    kCidPacketService = 10,
    kCidSignalState = 11,
    kCidConnect = 12,
    kCidProvisionedContexts = 13,
    kCidServiceActivation = 14,
    kCidIpConfiguration = 15,
    kCidDeviceServices = 16,
    kCidDeviceServiceSubscribeList = 19,
    kCidPacketStatistics = 20,
    kCidNetworkIdleHint = 21,
    kCidEmergencyMode = 22,
    kCidIpPacketFilters = 23,
    kCidMulticarrierProviders = 24,
};

// Vendor device service: the functionality level command, and the CIDs of its two events.
constexpr uint32_t kCidVendorCfun = 1;
constexpr uint32_t kVendorEventModemReset = 1;
constexpr uint32_t kVendorEventOpenDone = 2;

// Functionality levels the vendor command accepts: minimum, full, radio off.
constexpr uint32_t kLevelMinimum = 0;
constexpr uint32_t kLevelFull = 1;
constexpr uint32_t kLevelRadioOff = 4;
constexpr bool IsValidLevel(uint32_t level) {
    return level == kLevelMinimum || level == kLevelFull || level == kLevelRadioOff;
}

// Values carried in the basic connect answers.
constexpr uint32_t kReadyStateNotInitialized = 0;
constexpr uint32_t kReadyStateInitialized = 1;
constexpr uint32_t kReadyStateDeviceLocked = 6;
constexpr uint32_t kRadioOff = 0;
constexpr uint32_t kRadioOn = 1;
constexpr uint32_t kRegisterStateDeregistered = 1;
constexpr uint32_t kRegisterStateHome = 3;
constexpr uint32_t kRegisterModeAutomatic = 1;
constexpr uint32_t kRegisterActionAutomatic = 0;
constexpr uint32_t kRegisterActionManual = 1;
constexpr uint32_t kRegistrationFlagAutoAttach = 2;
constexpr uint32_t kPacketServiceAttached = 2;
constexpr uint32_t kPacketServiceDetached = 4;
constexpr uint32_t kPacketServiceActionAttach = 0;
constexpr uint32_t kPacketServiceActionDetach = 1;
constexpr uint32_t kProviderStateHome = 1;
constexpr uint32_t kCellularClassGsm = 1;
constexpr uint32_t kDataClassLte = 0x20;

}  // namespace sim::mbim
