// The doctor command: its options and printer, and the run of its checks in the order they are printed.
#include "doctor/doctor.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "challenge_names.h"
#include "cli/cli.h"
#include "cli/option_store.h"
#include "command_setup.h"
#include "dns/resolver.h"
#include "doctor/api_check.h"
#include "doctor/caa_check.h"
#include "doctor/credentials_check.h"
#include "doctor/delegation_check.h"
#include "doctor/dnssec_checks.h"
#include "doctor/findings.h"
#include "doctor/nameserver_checks.h"
#include "doctor/time_fit.h"
#include "doctor/write_test.h"
#include "nameserver_options.h"
#include "os/process.h"

namespace quillon {

int RunDoctor(const DoctorParams& params, const DebugPrintfFunc& printer) {
  Findings findings(printer);

  // A list that cannot be read ends the checks before anything is sent.
  if (auto applied = ApplyDnsServerOptions(); !applied) {
    findings.Problem("💀 %s", applied.error());
    printer("💀 doctor: %d problem(s) found", findings.problems());
    return findings.problems();
  }
  // An identity that is no domain name would make every CAA verdict wrong.
  std::optional<std::string> caa_identity;
  if (!params.caa_identity.empty()) {
    auto identity = ParseCaaIdentity(params.caa_identity);
    if (!identity) {
      findings.Problem("💀 Invalid value for caa-identity: %s", identity.error());
      printer("💀 doctor: %d problem(s) found", findings.problems());
      return findings.problems();
    }
    caa_identity = std::move(*identity);
  }
  if (auto resolvers = RecursiveServersInUse(); !resolvers.empty()) {
    printer("✨ Name lookups go to the resolvers %s (from dns-resolver)",
            ResolversText(std::vector<DnsServerAddress>(resolvers.begin(), resolvers.end())));
  }

  std::unique_ptr<ChallengeProvider> provider;
  if (auto built = params.provider.try_build(printer)) {
    provider = std::move(built->provider);
    if (built->credentials_file) CheckCredentialsFileAccess(*built->credentials_file, findings);
  } else {
    findings.Problem("💀 %s not created: %s", params.provider.name, built.error());
  }

  const std::string challenge = BuildAcmeChallengeFQDN(params.domain);
  if (provider) CheckApi(*provider, challenge, findings);

  const std::string name = ResolveChallengeFQDN(challenge, printer);
  // One walk for every check that asks the zone's nameservers.
  const auto nameservers = CheckNameservers(name, findings);
  if (nameservers && Options().OptionSwitch("dns-check-signatures"))
    CheckZoneSignatures(name, *nameservers, findings);
  std::optional<ZoneNameservers> walked;
  if (nameservers && !nameservers->given) walked = ZoneNameservers{nameservers->zone, nameservers->hosts};
  // What the certificate authority meets before it looks at the challenge:
  // the nameservers the parent's delegation of the zone names, which its
  // resolver follows, and the CAA records of the domain (not of the
  // challenge name's alias).
  CheckDelegation(StripChallengePrefix(challenge), name, walked, findings);
  CheckCaa(StripChallengePrefix(challenge),
           ResolverCaaLookup(std::chrono::steady_clock::now() + kDnsLookupDeadline), caa_identity, findings);
  CheckTimeLimits(Options().OptionDuration("dns-wait-timeout"), Options().OptionDuration("dns-wait-after"),
                  params.script_timeout, findings);
  if (params.write_test) {
    if (provider) {
      WriteTest(*provider, params.program, params.domain, name, findings);
    } else {
      findings.Problem("💀 write test: not run, there is no %s", params.provider.name);
    }
  }

  if (findings.problems() == 0) {
    // A ⚠️ line is no problem, but the closing line must not hide it.
    if (const int warnings = printer.WarningsWritten(); warnings > 0) {
      printer("👍 doctor: no problems found, %d warning(s)", warnings);
    } else {
      printer("👍 doctor: no problems found");
    }
  } else {
    printer("💀 doctor: %d problem(s) found", findings.problems());
  }
  return findings.problems();
}

std::unique_ptr<Command> NewDoctorCommand(const std::string& program, const std::string& release_version,
                                          ChallengeProviderFactory provider) {
  auto doctor = std::make_unique<Command>("doctor [flags] domain-name");
  doctor->SetShortDescription("Check the set-up before the first renewal");
  doctor->SetLongDescription(
      "\n"
      "doctor checks, before simple-acme runs create for the given domain, whether it would work from "
      "this host:\n"
      "the API answers and accepts the token, where the challenge name points, every address of every "
      "nameserver answers\n"
      "over UDP and TCP with authority, and the wait durations fit simple-acme's Script.Timeout.\n"
      "\n"
      "Nothing is written unless --write-test is given: then a test record is written, waited for on every "
      "nameserver\n"
      "as create waits for it (dns-wait-timeout applies), and removed again.\n"
      "\n"
      "Each line is one finding. The last line counts the problems (the lines marked 💀); the exit status "
      "is 1 when\n"
      "there is one. --quiet does not silence the doctor.\n");
  doctor->SetExample(program + " doctor --write-test --dns-wait-timeout 5m example.com");
  doctor->SetArgs(ExactArgs(1));
  doctor->SetHidden(true);
  doctor->SetPersistentPreRun(CheckTimeoutValues);
  CommonCommandSetup({doctor.get()});
  doctor->LocalOptions().AddDuration("script-timeout", '\0', std::chrono::minutes(10),
                                     "simple-acme's Script.Timeout, within which create has to finish");
  doctor->LocalOptions().AddSwitch(
      "write-test", '\0', false,
      "Also write a test record, wait until every nameserver serves it, and remove it again");
  // Hidden, so that the help text stays as it is; read through the store,
  // so its environment variable counts as those of the global options do.
  doctor->LocalOptions()
      .AddText("caa-identity", '\0', "",
               "The identity domain of the certificate authority (such as letsencrypt.org) whose right to "
               "issue by dns-01 the CAA check judges [QUILLON_CAA_IDENTITY]")
      .BindTo(Options())
      .MarkHidden();

  // Made by the pre-run hook, used by the run.
  auto printer = std::make_shared<DebugPrintfFunc>();
  doctor->SetPreRun([printer, release_version](Command& command, const std::vector<std::string>&) {
    *printer = MakeDebugFunc(true, command.Out());
    DebugPrintVersion(*printer, release_version);
  });
  doctor->SetRun([printer, program, provider = std::move(provider)](Command& command,
                                                                    const std::vector<std::string>& args) {
    DoctorParams params;
    params.domain = args[0];
    params.script_timeout = command.FindOption("script-timeout")->DurationValue();
    params.write_test = command.FindOption("write-test")->SwitchValue();
    params.caa_identity = Options().OptionText("caa-identity");
    params.program = program;
    params.provider = provider;
    const int problems = RunDoctor(params, *printer);
    // The findings are the doctor's result: lost, they are a failure.
    if (auto lost = command.Out()->WriteFailure()) {
      command.Err()->Write(program + " doctor: the findings could not be written to standard output (" +
                           *lost + ")\n");
      ExitProcessNow(1);
    }
    if (problems > 0) ExitProcessNow(1);
  });
  return doctor;
}

}  // namespace quillon
