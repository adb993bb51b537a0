// Reading a large credentials file: a generated 10 MB file with 100,000
// sections, read from disk and parsed by ParseVESTRALCredentialsINI, timed
// against two references on the same file: a plain split of the file into
// lines and key/value pairs (the least any reader has to do), and python3's
// configparser reading the file and fetching every token.
//
// Prints the figures as "RESULT figure=... measured=... reference=...
// ratio=..." lines (bench/run-all.sh collects them); a ratio below 1 means
// the credentials reader needs less time than the reference.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "parse_ini.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSections = 100000;
constexpr int kRuns = 7;

// About 100 bytes a section, with the features a real file uses: dotted
// names inheriting a host, a reference, comments, quoted and continued
// values.
std::string GenerateFile() {
  std::string out;
  out.reserve(11u << 20);
  out +=
      "; generated credentials file\n[DEFAULT]\nendpoint = api.s00000\n\n[api]\nbase_url = "
      "vestral.example.net:8443\n"
      "token = shared-token\n\n";
  char buf[512];
  for (int i = 0; i < kSections; ++i) {
    const int n = std::snprintf(buf, sizeof buf,
                                "[api.s%05d]\n"
                                "# %d\n"
                                "id = %08d\n"
                                "token = tok-%05d-%%(id)s-abcdefghijklmnopqrst ; c\n"
                                "note = `q; v # %d`\n"
                                "\n",
                                i, i, i * 7, i, i);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The reference in C++: read the file, split it into lines, and split every
// line at its first "=" with the parts trimmed of blanks.
size_t SplitLines(const std::string& path) {
  auto file = quillon::InputFile::Open(path);
  if (!file) return 0;
  auto bytes = quillon::ReadAll(**file);
  if (!bytes) return 0;
  std::string_view text = *bytes;
  size_t pairs = 0;
  size_t total = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    ++pairs;
    total += key.size() + value.size();
  }
  return pairs + total;
}

// python3's configparser on the file, timed inside the interpreter so that
// its start-up does not count; the best of the runs in milliseconds, or a
// negative value when python3 is not there.
double PythonConfigParser(const std::string& path) {
  const std::string script =
      "import configparser, sys, time\n"
      "best = None\n"
      "for _ in range(2):\n"
      "    t = time.perf_counter()\n"
      "    c = configparser.ConfigParser(delimiters=('=', ':'), comment_prefixes=('#', ';'),\n"
      "                                  inline_comment_prefixes=('#', ';'))\n"
      "    c.read(sys.argv[1])\n"
      "    n = sum(len(c[s].get('token', '')) for s in c.sections())\n"
      "    d = time.perf_counter() - t\n"
      "    best = d if best is None else min(best, d)\n"
      "print(best * 1000.0)\n";
  const std::string script_path = path + ".py";
  std::ofstream(script_path) << script;
  const std::string command = "python3 " + script_path + " " + path + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = ::pclose(pipe);
  std::remove(script_path.c_str());
  if (!got || status != 0) return -1;
  return std::strtod(line, nullptr);
}

void Result(const char* figure, double measured, double reference) {
  std::printf("RESULT figure=%s measured=%.1fms reference=%.1fms ratio=%.3f\n", figure, measured, reference,
              measured / reference);
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/quillon-bench-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = std::string(dir) + "/drumlin_client.ini";
  const std::string content = GenerateFile();
  std::ofstream(path, std::ios::binary) << content;

  // Check the reader's result once, then time it.
  {
    auto file = quillon::InputFile::Open(path);
    if (!file) {
      std::fprintf(stderr, "%s\n", file.error().message().c_str());
      return 1;
    }
    auto ini = quillon::ParseVESTRALCredentialsINI(**file);
    if (!ini || (*ini)->Sections.size() != kSections + 1 ||
        (*ini)->Sections.at("api.s00042").Token != "tok-00042-00000294-abcdefghijklmnopqrst" ||
        (*ini)->Sections.at("api.s00042").BaseURL != "vestral.example.net:8443") {
      std::fprintf(stderr, "unexpected parse result%s%s\n", ini ? "" : ": ",
                   ini ? "" : ini.error().message().c_str());
      return 1;
    }
  }

  double parse_best = 1e300;
  double split_best = 1e300;
  size_t sink = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Alternate the two so that both see the same state of the machine.
    auto t0 = Clock::now();
    auto file = quillon::InputFile::Open(path);
    auto ini = quillon::ParseVESTRALCredentialsINI(**file);
    auto t1 = Clock::now();
    sink += (*ini)->Sections.size();
    parse_best = std::min(parse_best, Millis(t1 - t0));

    t0 = Clock::now();
    sink += SplitLines(path);
    t1 = Clock::now();
    split_best = std::min(split_best, Millis(t1 - t0));
  }
  const double python_best = PythonConfigParser(path);

  std::printf("credentials file: %.1f MB, %d sections; best of %d runs (sink %zu)\n",
              static_cast<double>(content.size()) / (1 << 20), kSections + 1, kRuns, sink);
  std::printf("ParseVESTRALCredentialsINI: %.1f ms, line split: %.1f ms", parse_best, split_best);
  if (python_best > 0) std::printf(", python3 configparser: %.1f ms", python_best);
  std::printf("\n");

  Result("parse_ini_10MB_vs_line_split", parse_best, split_best);
  if (python_best > 0) {
    Result("parse_ini_10MB_vs_python_configparser", parse_best, python_best);
  } else {
    std::printf("python3 configparser: not available, figure skipped\n");
  }

  std::remove(path.c_str());
  ::rmdir(dir);
  // The absolute target: well under a second for the whole file.
  if (parse_best >= 1000.0) {
    std::fprintf(stderr, "ParseVESTRALCredentialsINI took %.1f ms, more than a second\n", parse_best);
    return 1;
  }
  return 0;
}
