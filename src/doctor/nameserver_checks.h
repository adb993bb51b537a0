// The doctor's DNS checks: every address of every nameserver of the zone, over UDP and TCP.
#pragma once

#include <optional>
#include <string>

#include "doctor/findings.h"
#include "wait/nameservers.h"

namespace quillon {

// Finds the nameservers of the challenge name's zone and asks every
// address of each, side by side, the probe's query once over UDP and once
// over TCP: one line per address, in the order found, within one probe's
// bound in all. Returns the nameservers found (those of dns-nameservers
// when it is set), for the checks that ask them next.
std::optional<NameserversToProbe> CheckNameservers(const std::string& name, Findings& findings);

}  // namespace quillon
