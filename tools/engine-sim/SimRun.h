#pragma once
// One engine-sim run: its arguments, its output and error channels, the steering files it
// obeys and the faults its environment asks for. One thread uses a run.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace enginesim {

struct Arguments {
  std::vector<std::string> all;                 // after "--utf8-cmd=" expansion
  std::map<std::string, std::string> options;   // "--name=value" (last one wins)
  std::set<std::string> flags;                  // "--name", "-x"
  std::vector<std::string> positionals;         // in order
  bool has(const std::string& name) const { return flags.count(name) || options.count(name); }
  std::string value(const std::string& name, const std::string& fallback = "") const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
};

// An argument "--utf8-cmd=FILE" stands for the lines of FILE, one argument each.
// Empty on an unreadable argument file (`error` says why).
std::optional<Arguments> parseArguments(const std::vector<std::string>& argv, std::string* error);

// "user@host::module/path"
struct RemoteAddress {
  std::string user;    // lower-cased
  std::string host;
  std::string module;  // "home" or "halvern"
  std::string path;    // after the module, may be empty
  int position = -1;   // index among the positionals
};
std::optional<RemoteAddress> findRemote(const Arguments& args);

// Named attribute/column values of one output record, in line order.
using Fields = std::vector<std::pair<std::string, std::string>>;

class Run {
 public:
  explicit Run(Arguments args);
  ~Run();

  const Arguments& args() const { return args_; }
  // The look-up and link command answers in records whatever its options.
  bool xml() const { return xml_; }
  void setStoreRoot(std::string root) { storeRoot_ = std::move(root); }

  // Output channel: the "--o=" file, else standard output. Every line ends with "\n".
  // Lines are written as they come, or after batchOutput() gathered for at most 50 ms (and
  // written before any error line, pause, wait or end, so what a reader sees keeps its order).
  void line(const std::string& text);
  // For runs whose loops never block on anything but their own files and pacing. The fault
  // modes that shape each write (slow, split and cut lines) keep lines unbatched.
  void batchOutput();
  // Writes the gathered lines once they have waited long enough.
  void flushIfDue();
  // One record: attributes when "--xml-output" is given, else the columns of `columns`.
  void record(const std::string& element, const Fields& fields, const std::vector<std::string>& columns);
  // Error channel: the "--e=" file, else the "--errlog-from=" file, else standard error.
  void error(const std::string& text);
  // Writes what the output channel still holds (the cut last line). Safe to call again.
  void finish();
  // ENGINE_SIM_HANG=end: never returns.
  void hangIfAsked();

  // Steering: re-read at most every 100 ms. cancelled() is "3" in the "--chk-cancel=" file.
  bool cancelled();
  // Waits while the bandwidth file holds "-1" and paces `bytes` to the percentage in force.
  // False when the run was cancelled meanwhile.
  bool pace(std::uint64_t bytes);

  // Fault points. Called after each item; true when the run must end now (the caller returns
  // the exit status in `status`).
  bool faultAfterItem(int* status);
  // Faults that act before any work; true when the run must end now.
  bool faultAtStart(int* status);

 private:
  void writeOut(const std::string& bytes);
  void flushOut();
  void queue(const std::string& bytes);  // one output line, without its line end
  void openOut();
  void readSteering(bool force);
  void noteSteering(const std::string& what);  // a line in $ENGINE_SIM_STEERING_LOG, when set
  bool networkFault(int* status);
  // Injected error text: the error channel, or standard error with ENGINE_SIM_FAULT_STREAM=stderr.
  void faultError(const std::string& text);

  Arguments args_;
  std::string storeRoot_;
  int outFd_ = -1;
  int errFd_ = -1;
  bool outOpened_ = false;
  std::string pending_;  // the last line, held back while "cut last line" is asked for
  std::string gathered_;  // batched lines not yet written
  double gatheredSince_ = 0;
  bool batch_ = false;
  // The fault settings read on every line, read once.
  bool invalidUtf8_ = false;
  std::string cut_;
  long long slowMs_ = 0;
  bool splitLines_ = false;
  bool firstLine_ = true;
  int itemsDone_ = 0;
  long long failAfter_ = 0;  // a counted failing run that fails after this many items
  bool xml_ = false;
  double fullRate_ = 0;       // ENGINE_SIM_FULL_RATE
  long long faultAfter_ = 0;  // ENGINE_SIM_FAULT_AFTER

  double steeringReadAt_ = -1;
  bool cancelled_ = false;
  int percent_ = 100;
  double paceStart_ = 0;
  std::uint64_t pacedBytes_ = 0;
  int pacePercent_ = 100;
};

}  // namespace enginesim
