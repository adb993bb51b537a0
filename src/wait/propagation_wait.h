// The parallel propagation wait: its engine, with its time source and its
// DNS operations passed in, so that its rhythm can be checked against a
// simulated clock and fake nameservers, and CheckChallengeOnAllNS, which
// runs it over the real resolver and sockets.
//
// Each nameserver gets one worker, and every worker is state on one event
// loop on the calling thread, beside the sockets of its probes. A worker
// keeps its own small schedule: a first probe 500 ms after it started,
// then one probe per tick of a period of wait-between counted from its
// start. A tick that falls
// while a probe is under way is kept and answered by a probe right after
// it; one more such tick is kept after that one, and ticks beyond these two
// are dropped, so the rhythm falls back onto the multiples of the period.
// The worker's time-out is looked at only between probes: a probe that is
// under way when it passes is finished first and may still succeed, but no
// probe starts after it, however many ticks are held.
//
// A probe asks either the nameserver (one answer) or each of its addresses.
// In the second form the worker names the addresses in its lines, and
// warns once about each address this host cannot send to at all.
//
// With signatures checked, the parent's DS set is looked up once and the
// zone judged as a validator would: without a DS that validators can
// follow the zone counts as unsigned and is checked as without the switch;
// otherwise a nameserver (or address) counts only when the record carries
// a valid signature of the zone the walk found, by keys that the DS (or,
// when it could not be looked up, the keys themselves) vouch for. The
// worker keeps the zone keys each server served, and a record that is
// there without a valid signature gets a line of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/duration.h"
#include "cli/option_store.h"
#include "debug.h"
#include "dns/dns_loop.h"
#include "text/error.h"
#include "wait/challenge_signatures.h"
#include "wait/delegation.h"
#include "wait/nameservers.h"
#include "wait/probe.h"

namespace quillon {

// The time source of the wait: the clock of its loop. A simulated clock
// serves only probes that need no socket (fakes).
using WaitClock = LoopClock;

// The process's monotonic clock.
WaitClock& SteadyWaitClock();

// What a fake probe hands back: whether the nameserver serves the record,
// or with signatures checked the verdict.
using ProbeDone = std::function<void(bool)>;
using SignedProbeDone = std::function<void(SignedProbeResult)>;

// What the wait needs from the outside world. Each probe is the program's
// (probe.h), of the nameserver or of each of its addresses, its answers
// read by the wait's judge: the plain match, or with signatures checked
// the signed check. Tests put fakes in its place: a task on the wait's
// loop (start_probe, start_signed_probe) or a call that answers at once on
// the loop's thread (probe, probe_every_address; for fakes that take no
// time). With signatures checked, start_signed_probe is used when set;
// otherwise the first that is set of probe_every_address, start_probe and
// probe.
struct PropagationWaitDeps {
  // Nameservers of the challenge name's zone.
  std::function<Result<std::vector<std::string>>(const std::string& name)> discover;
  // Each probe asks every address of the nameserver (dns-check-every-address).
  bool every_address = false;
  // The nameservers come from dns-nameservers: the opening line says so.
  bool nameservers_given = false;
  // With signatures checked (dns-check-signatures): discovery that names
  // the zone, used in place of `discover`, the look-up of the zone's DS
  // set at its parent (an empty list: none; unset: not looked up), and the
  // wall clock of the signatures' windows.
  std::function<Result<ZoneNameservers>(const std::string& name)> discover_zone;
  std::function<Result<std::vector<DsData>>(const DnsName& zone)> lookup_ds;
  std::function<std::uint32_t()> wall_now;
  // With the parent's delegation probed too (dns-check-delegation): the
  // delegation of the zone of the name, looked up once after discovery.
  // The nameservers it names that discovery did not find are probed too;
  // when it names none, one line says so and the wait goes on with those
  // of discovery.
  std::function<Delegation(const std::string& name)> lookup_delegation;
  // The store read for "no-dns-failure-logging" at each failed probe.
  const OptionStore* options = nullptr;
  WaitClock* clock = nullptr;

  // Fakes. One probe: does the nameserver serve the challenge text at the
  // name? What each address of the nameserver answered?
  std::function<bool(const std::string& nameserver, const std::string& name, const std::string& content)>
      probe;
  std::function<EveryAddressProbe(const std::string& nameserver, const std::string& name,
                                  const std::string& content)>
      probe_every_address;
  std::function<std::unique_ptr<LoopTask>(DnsLoop& loop, const std::string& nameserver,
                                          const std::string& name, const std::string& content,
                                          ProbeDone done)>
      start_probe;
  // With signatures checked; the key state is the worker's, kept for the
  // whole wait.
  std::function<std::unique_ptr<LoopTask>(DnsLoop& loop, const std::string& nameserver,
                                          const std::string& name, const std::string& content,
                                          SignatureCheck& check, ZoneKeyState& keys, SignedProbeDone done)>
      start_signed_probe;
};

struct PropagationWaitParams {
  std::string content;
  std::string name;
  Duration wait_timeout{};
  Duration wait_between{};
  Duration wait_after{};
};

// Delay between a worker's start and its first probe.
inline constexpr Duration kFirstProbeDelay = std::chrono::milliseconds(500);

// What the wait saw of each nameserver, in the order found: the time since
// the checks began after which it served the challenge, or nothing when its
// check timed out.
struct PropagationOutcome {
  std::vector<std::string> nameservers;
  std::vector<std::optional<Duration>> served_after;
};

// Runs the whole wait: discovery, the workers, the final pause. Returns the
// discovery error (nothing else fails) before any worker is started.
Result<PropagationOutcome> RunPropagationWait(const PropagationWaitParams& params,
                                              const PropagationWaitDeps& deps,
                                              const DebugPrintfFunc& printer);

// Names or addresses joined with ", ", as the wait's lines show them.
std::string JoinNames(const std::vector<std::string>& names);
// Prints "✨ [NAME] has nameservers NS1, NS2", the line that opens the wait,
// with " (from dns-nameservers)" after the list when they were given, or
// " (NS2 also from the parent's delegation)" naming those of `delegated`
// (the last ones of the list) when the delegation added them.
void PrintHasNameservers(const DebugPrintfFunc& printer, const std::string& name,
                         const std::vector<std::string>& nameservers, bool given = false,
                         const std::vector<std::string>& delegated = {});

// ---- The wait over the real resolver and sockets ------------------------------

// The message that ends a create run when no nameserver is found.
inline constexpr const char* kNameserverLookupFailed = "💀 [%s] Error looking up nameserver for domain %s: %s";

// Waits in parallel on every nameserver until it serves the challenge or
// times out, then pauses for wait_after. Ends the process when no
// nameserver is found. With the switch dns-check-every-address, each probe
// asks every address of the nameserver; with dns-check-delegation, the
// nameservers of the parent's delegation are probed too.
void CheckChallengeOnAllNS(const std::string& content, const std::string& name, Duration wait_timeout,
                           Duration wait_between, Duration wait_after, const DebugPrintfFunc& printer);
// The same wait, returning what it saw of each nameserver, or the error of
// the nameserver search instead of ending the process.
Result<PropagationOutcome> WaitForChallengeOnAllNS(const std::string& content, const std::string& name,
                                                   Duration wait_timeout, Duration wait_between,
                                                   Duration wait_after, const DebugPrintfFunc& printer);

}  // namespace quillon
