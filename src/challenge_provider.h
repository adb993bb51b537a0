// What the hook needs of a DNS provider: write the challenge record,
// remove it, list the challenge records at a name, and doctor's read-only
// check. create, delete and the doctor know the provider by this interface
// alone; main names the one in use by its factory.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/duration.h"
#include "debug.h"
#include "text/error.h"

namespace quillon {

// The longest one request to the provider takes, connection included: the
// time budget of a create run, and the doctor's time fit, count on it.
inline constexpr Duration kProviderRequestBound = std::chrono::seconds(60);

// One provider, built for one run. Its calls print nothing; the errors they
// return are the provider's own texts.
class ChallengeProvider {
 public:
  virtual ~ChallengeProvider() = default;

  // Writes the TXT record of the challenge text at the name (with whatever
  // the provider needs around it).
  virtual Status WriteChallenge(const std::string& name, const std::string& content) = 0;
  // Removes the TXT record of the challenge text at the name.
  virtual Status RemoveChallenge(const std::string& name, const std::string& content) = 0;
  // The texts of the TXT records at the name (of those that have one),
  // read without changing anything.
  virtual Result<std::vector<std::string>> ListChallenges(const std::string& name) = 0;

  // The doctor's check of the API: one request that changes nothing (the
  // challenges at the name are listed). Its error says, where an
  // administrator can mend the failure from here, what it means and what
  // to do.
  virtual Status CheckAccess(const std::string& name) = 0;
  // Whether a write that failed with this error may still have written the
  // record (its answer lost after the work was done).
  virtual bool MayHaveWritten(const Error& error) const = 0;
  // The API host as the lines show it, with no secret in it.
  virtual std::string ShownHost() const = 0;
};

// A provider, and the credentials file its secrets were read from (none
// when they came from an option).
struct BuiltProvider {
  std::unique_ptr<ChallengeProvider> provider;
  std::optional<std::string> credentials_file;
};

// How the commands get their provider: built from the options when a run
// needs it, with its lines (where its configuration came from, the line
// that says it was created); nothing is contacted.
struct ChallengeProviderFactory {
  // The provider as the lines name it ("VESTRAL client").
  std::string name;
  // Ends the process with the reason when no provider can be built.
  std::function<std::unique_ptr<ChallengeProvider>(const DebugPrintfFunc& printer)> build;
  // The same with the same lines, but returns the reason instead.
  std::function<Result<BuiltProvider>(const DebugPrintfFunc& printer)> try_build;
};

}  // namespace quillon
