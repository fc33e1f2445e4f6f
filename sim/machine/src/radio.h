// The radio scenario: Velmora under the machine's service control manager brings the module's radio
// to full function through the Mobile Broadband API.
#pragma once

#include <string>

#include "sim/machine/machine.h"

namespace sim::machine {

// The scenario's state folder (the service control manager's files and the MBIM socket), made at
// construction and removed with everything in it at destruction; path() is empty when it could not
// be made. It outlives the machine, whose host serves the socket in it.
class RadioFolder {
  public:
    RadioFolder();
    ~RadioFolder();
    RadioFolder(const RadioFolder&) = delete;
    RadioFolder& operator=(const RadioFolder&) = delete;
    const std::string& path() const { return path_; }
    // Where the machine's MBIM class driver serves its message stream (MachineConfig::mbimSocket).
    std::string socket() const;

  private:
    std::string path_;
};

// Runs the scenario on a machine with Wendrel on the child and its MBIM stream served at
// folder.socket().
bool RunRadio(Machine& machine, const RadioOptions& radio, const RadioFolder& folder, std::string* reason);

}  // namespace sim::machine
