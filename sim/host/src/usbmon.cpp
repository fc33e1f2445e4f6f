// The usbmon pcap writer: the pcap file header (microsecond timestamps, LINKTYPE_USB_LINUX_MMAPPED)
// and one record per URB event, the 64-byte usbmon header in the byte order of the capturing machine
// (little-endian) followed by the captured data.
#include <sim/host/usbmon.h>

#include <plat/clock.h>

#include <cerrno>
#include <cstring>

namespace sim::host {

namespace {

// Turns URB events into a pcap file in usbmon's format. Open writes the 24-byte file header; after
// that each Write takes the time, has UsbmonRecord lay out the event header and data, and puts a
// 16-byte pcap record header in front. One mutex guards the file pointer and the record count,
// while records are built outside it. A Write with no file open is dropped silently.
constexpr uint32_t kSnapLength = 0x40000;
constexpr uint32_t kUrbDirIn = 0x0200;  // URB_DIR_IN of the URB's transfer flags
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;

// Shifting puts the low byte first whatever the byte order of the machine running this. The vector
// must already reach past the last byte written; these helpers never grow it.
void Put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void Put64(std::vector<uint8_t>& out, size_t at, uint64_t value) {
    for (int i = 0; i < 8; i++) {
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// USB descriptors number control 0, isochronous 1, bulk 2 and interrupt 3, while usbmon puts
// isochronous first and bulk last. Bulk takes the default branch.
uint8_t UsbmonTransferType(uint8_t type) {
    switch (type) {
        case USB_ENDPOINT_TYPE_ISOCHRONOUS:
            return 0;
        case USB_ENDPOINT_TYPE_INTERRUPT:
            return 1;
        case USB_ENDPOINT_TYPE_CONTROL:
            return 2;
        default:
            return 3;
    }
}

}  // namespace

int32_t UsbmonStatus(NTSTATUS status, USBD_STATUS usbdStatus) {
    // Has to come first: NT_SUCCESS accepts STATUS_PENDING, so a pending URB could otherwise be
    // reported as completed with 0.
    if (status == STATUS_PENDING) {
        return -EINPROGRESS;
    }
    if (NT_SUCCESS(status) && USBD_SUCCESS(usbdStatus)) {
        return 0;
    }
    switch (usbdStatus) {
        case USBD_STATUS_CANCELED:
            return -ENOENT;  // unlinked
        case USBD_STATUS_STALL_PID:
        case USBD_STATUS_ENDPOINT_HALTED:
            return -EPIPE;
        case USBD_STATUS_DEVICE_GONE:
            return -ESHUTDOWN;
        case USBD_STATUS_TIMEOUT:
            return -ETIMEDOUT;
        case USBD_STATUS_BUFFER_OVERRUN:
        case USBD_STATUS_DATA_OVERRUN:
            return -EOVERFLOW;
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
            return -EINVAL;
        case USBD_STATUS_ERROR_BUSY:
            return -EBUSY;
        case USBD_STATUS_INSUFFICIENT_RESOURCES:
            return -ENOMEM;
        default:
            // Covers the USBD codes not listed above and a request that failed only by its
            // NTSTATUS: a cancelled one still reads as unlinked, the rest as a protocol error.
            return status == STATUS_CANCELLED ? -ENOENT : -EPROTO;
    }
}

std::vector<uint8_t> UsbmonRecord(const UsbUrbRecord& record, int64_t seconds, int32_t microseconds) {
    // A control endpoint has no direction of its own, so bit 7 of the request type decides; other
    // transfers use bit 7 of the endpoint address.
    const bool in =
        record.isControl() ? (record.setup.bmRequestType & 0x80) != 0 : (record.endpoint & 0x80) != 0;
    // usbmon captures an OUT submission's data and an IN completion's data; the others carry none.
    const bool carriesData = record.completion ? in : !in;
    const uint32_t captured = carriesData ? static_cast<uint32_t>(record.data.size()) : 0;

    std::vector<uint8_t> out(64 + captured, 0);
    Put64(out, 0, record.id);
    out[8] = record.completion ? 'C' : 'S';
    out[9] = UsbmonTransferType(record.transferType);
    out[10] = static_cast<uint8_t>((record.endpoint & 0x7F) | (in ? 0x80 : 0));
    out[11] = static_cast<uint8_t>(record.address);
    Put16(out, 12, static_cast<uint16_t>(record.bus));
    // Only a control submission carries its setup packet: 0 at offset 14 marks bytes 40 to 47 as
    // present, '-' as absent, and then they stay zero.
    const bool setup = record.isControl() && !record.completion;
    out[14] = setup ? 0 : '-';
    // Offset 15 is 0 when data follows, otherwise a character says why none does. An IN submission
    // for 512 bytes gets '<', length 512 and 0 captured. Write tests this byte later.
    if (captured != 0) {
        out[15] = 0;
    } else if (record.length == 0) {
        out[15] = '=';
    } else {
        out[15] = in ? '<' : '>';
    }
    Put64(out, 16, static_cast<uint64_t>(seconds));
    Put32(out, 24, static_cast<uint32_t>(microseconds));
    Put32(out, 28,
          static_cast<uint32_t>(record.completion ? UsbmonStatus(record.status, record.usbdStatus)
                                                  : -EINPROGRESS));
    Put32(out, 32, record.length);
    Put32(out, 36, captured);
    if (setup) {
        out[40] = record.setup.bmRequestType;
        out[41] = record.setup.bRequest;
        Put16(out, 42, record.setup.wValue);
        Put16(out, 44, record.setup.wIndex);
        Put16(out, 46, record.setup.wLength);
    }
    Put32(out, 48, record.transferType == USB_ENDPOINT_TYPE_INTERRUPT ? 1 : 0);  // interval
    Put32(out, 52, 0);                                                           // start frame
    Put32(out, 56, in ? kUrbDirIn : 0);                                          // transfer flags
    Put32(out, 60, 0);                                                           // ISO descriptors
    if (captured != 0) {
        std::memcpy(out.data() + 64, record.data.data(), captured);
    }
    return out;
}

UsbmonWriter::~UsbmonWriter() {
    Close();
}

bool UsbmonWriter::Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second Open ends the running capture first; if the new file then cannot be opened, the
    // writer is left closed.
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    std::vector<uint8_t> header(24, 0);
    Put32(header, 0, 0xA1B2C3D4);  // microsecond timestamps
    Put16(header, 4, 2);
    Put16(header, 6, 4);
    Put32(header, 8, 0);   // thiszone
    Put32(header, 12, 0);  // sigfigs
    Put32(header, 16, kSnapLength);
    Put32(header, 20, kLinktypeUsbLinuxMmapped);
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
        std::fclose(file);
        return false;
    }
    // Set only once the header is complete, so no record can land in a file without one.
    file_ = file;
    records_ = 0;
    return true;
}

void UsbmonWriter::Write(const UsbUrbRecord& record) {
    int64_t ticks = plat::clock::SystemTime();
    // Ten ticks make a microsecond, counted from 1601: 116444736015000000 ticks become second 1
    // and 500000 microseconds of the Unix epoch.
    int64_t seconds = ticks / plat::clock::kTicksPerSecond - kEpochDifference;
    int32_t microseconds = static_cast<int32_t>((ticks % plat::clock::kTicksPerSecond) / 10);
    std::vector<uint8_t> body = UsbmonRecord(record, seconds, microseconds);
    // The original length of a record with data counts the whole transfer, of which usbmon delivered
    // len_cap bytes; a record without data (flag_data set) is whole as it stands.
    uint32_t original = static_cast<uint32_t>(body.size());
    // With 1000 bytes transferred and 200 captured, the body is 264 bytes and the original length
    // 1064.
    if (body[15] == 0 && 64 + record.length > original) {
        original = 64 + record.length;
    }
    std::vector<uint8_t> header(16, 0);
    Put32(header, 0, static_cast<uint32_t>(seconds));
    Put32(header, 4, static_cast<uint32_t>(microseconds));
    Put32(header, 8, static_cast<uint32_t>(body.size()));
    Put32(header, 12, original);
    // Both parts go out under one lock, so records from several threads cannot interleave.
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) {
        return;
    }
    (void)std::fwrite(header.data(), 1, header.size(), file_);
    (void)std::fwrite(body.data(), 1, body.size(), file_);
    records_++;
}

// May be called repeatedly, as the destructor does after an explicit Close; the record count
// survives until the next successful Open.
void UsbmonWriter::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) {
        std::fflush(file_);
        std::fclose(file_);
        file_ = nullptr;
    }
}

uint64_t UsbmonWriter::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

}  // namespace sim::host
