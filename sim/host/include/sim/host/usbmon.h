// A capture of USB traffic in the usbmon format: a pcap file of link type
// LINKTYPE_USB_LINUX_MMAPPED (220), one record per URB submission ('S') and completion ('C'), each a
// 64-byte usbmon header (little-endian) followed by the data usbmon would deliver: an OUT
// submission's bytes, an IN completion's received bytes. Standard capture readers decode it.
//
// Write may be called on any thread; records are written whole, in the order of the calls.
#pragma once

#include <sim/host/usb_host.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace sim::host {

constexpr uint32_t kLinktypeUsbLinuxMmapped = 220;

// The 64-byte header (and data) of one record, as usbmon's binary interface lays it out. The
// timestamp is the caller's, in seconds and microseconds since 1970.
std::vector<uint8_t> UsbmonRecord(const UsbUrbRecord& record, int64_t seconds, int32_t microseconds);

// The Linux errno usbmon gives a completion with this status (0 for success; -EINPROGRESS for a
// submission).
int32_t UsbmonStatus(NTSTATUS status, USBD_STATUS usbdStatus);

class UsbmonWriter {
  public:
    UsbmonWriter() = default;
    ~UsbmonWriter();
    UsbmonWriter(const UsbmonWriter&) = delete;
    UsbmonWriter& operator=(const UsbmonWriter&) = delete;

    // Creates the file and writes the pcap header; false (with nothing open) when it cannot.
    bool Open(const std::string& path);
    // Appends one record, time-stamped with the platform's system time.
    void Write(const UsbUrbRecord& record);
    void Close();
    uint64_t records() const;

  private:
    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;
    uint64_t records_ = 0;
};

}  // namespace sim::host
