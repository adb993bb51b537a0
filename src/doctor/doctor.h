// The doctor command: would a create run for a domain work from this host?
//
// Its checks have a file each: the API (api_check), the nameservers
// (nameserver_checks), DNSSEC (dnssec_checks), CAA (caa_check), the time
// fit (time_fit) and the write test (write_test); each prints through
// Findings (findings.h).
#pragma once

#include <memory>
#include <string>

#include "challenge_provider.h"
#include "cli/duration.h"
#include "debug.h"

namespace quillon {

class Command;

// What a doctor run is given besides the global options of the store.
struct DoctorParams {
  std::string domain;
  // simple-acme's Script.Timeout, which a create run has to fit in.
  Duration script_timeout{};
  bool write_test = false;
  // caa-identity as given: the certificate authority the CAA check judges
  // for; empty for none.
  std::string caa_identity;
  // The program's name, for the command that removes a test record that
  // stayed behind.
  std::string program;
  // The provider of the API check and the write test.
  ChallengeProviderFactory provider;
};

// Runs the checks in order, one line or a few each, and the closing line;
// returns the number of problems (the 💀 lines).
int RunDoctor(const DoctorParams& params, const DebugPrintfFunc& printer);

// The command "doctor [flags] domain-name", hidden from the root's list of
// commands: its record, its own options, its printer on standard output
// (which --quiet does not switch off), its version line and its run on the
// provider of the factory, which ends the process with status 1 when a
// problem was found.
std::unique_ptr<Command> NewDoctorCommand(const std::string& program, const std::string& release_version,
                                          ChallengeProviderFactory provider);

}  // namespace quillon
