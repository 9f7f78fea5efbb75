/*
 * Runs the helper's main routine from start to exit against scripted kernel answers and checks
 * what can be seen from outside: the marker lines, the exit status, the delivered key events and
 * the order of system calls. Each test fills a fresh FakeSystem, calls run and then compares the
 * observations; an empty violations list shows that the arguments were right as well. The protocol
 * tests mostly cover the time after the first press, where the status is 0, and the setup tests
 * mostly cover failures up to that press, where it is 1.
 */
#include "helper_logic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_syscalls.hpp"

namespace vd::awake::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Kind = InputStep::Kind;

// The markers are spelled out instead of taken from the helper's header, so changing one there
// makes these tests fail.
const std::string kAwake = "VDINSTALLER_AWAKE\n";
const std::string kPulse = "VDINSTALLER_AWAKE_PULSE\n";
const std::string kTimeout = "VDINSTALLER_AWAKE_TIMEOUT\n";
const std::string kUnavailable = "VDINSTALLER_ACTIVITY_UNAVAILABLE\n";
// What the tests feed to standard input, 18 bytes long. The helper does not compare it with
// anything; other bytes would do as well.
const std::string kHeartbeat = "VDINSTALLER_PULSE\n";

// The events of complete pulses: key 143 down, report, key 143 up, report. The numbers are literal
// for the same reason as the marker texts.
std::vector<DeviceEvent> pulses(int count) {
  std::vector<DeviceEvent> events;
  for (int i = 0; i < count; ++i) {
    events.push_back({1, 143, 1});
    events.push_back({0, 0, 0});
    events.push_back({1, 143, 0});
    events.push_back({0, 0, 0});
  }
  return events;
}

std::string repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// The delay counts from the moment the previous step was used up, not from the start of the run,
// so two steps of 30 s end at 60 s.
InputStep data(std::int64_t after_seconds, std::string bytes) {
  return {Kind::kData, after_seconds * kSecond, std::move(bytes), 0};
}

InputStep step(Kind kind, std::int64_t after_seconds = 0, long error = 0) {
  return {kind, after_seconds * kSecond, "", error};
}

// Gives the whole trace when it is shorter than asked, so a run that stopped early shows up as a
// mismatch and not as an iterator out of range.
std::vector<std::string> last_calls(const FakeSystem& fake, std::size_t count) {
  std::size_t from = fake.trace.size() > count ? fake.trace.size() - count : 0;
  return {fake.trace.begin() + static_cast<std::ptrdiff_t>(from), fake.trace.end()};
}

// The 3 is the fake's default open_answer; a test that scripts another descriptor cannot use this
// list.
const std::vector<std::string> kRemoveAndExit0 = {"ioctl(3, UI_DEV_DESTROY, 0) = 0", "close(3) = 0",
                                                  "exit(0)"};

// Every row of the line protocol, from the helper's side.
TEST(AwakeHelperProtocol, EachInputOutcomeGivesItsMarkersAndStatus) {
  // The pulses column includes the opening press, and the reads column includes the read that
  // answers 0 or an error. Two heartbeats and an end of input thus make 3 pulses and 3 reads,
  // while a hang-up or a poll error adds no read.
  struct Case {
    const char* name;
    std::vector<InputStep> input;
    std::string stdout_bytes;
    std::string stderr_bytes;
    int pulses;
    int reads;
  } cases[] = {
      {"heartbeats then end of input",
       {data(30, kHeartbeat), data(30, kHeartbeat), step(Kind::kEndOfInput, 30)},
       kAwake + kPulse + kPulse,
       "",
       3,
       3},
      {"end of input right away", {step(Kind::kEndOfInput)}, kAwake, "", 1, 1},
      {"silence", {}, kAwake, kTimeout, 1, 0},
      {"heartbeat then silence", {data(30, kHeartbeat)}, kAwake + kPulse, kTimeout, 2, 1},
      {"hang-up",
       {data(30, kHeartbeat), step(Kind::kHangup, 5)},
       kAwake + kPulse,
       kUnavailable,
       2,
       1},
      {"hang-up with data waiting",
       {{Kind::kHangupData, 0, kHeartbeat, 0}},
       kAwake,
       kUnavailable,
       1,
       0},
      {"poll error flag", {step(Kind::kPollErr)}, kAwake, kUnavailable, 1, 0},
      {"poll invalid descriptor", {step(Kind::kPollNval)}, kAwake, kUnavailable, 1, 0},
      {"poll interrupted", {step(Kind::kPollFails, 1, -4)}, kAwake, kUnavailable, 1, 0},
      {"read error",
       {data(30, kHeartbeat), step(Kind::kReadFails, 30, -5)},
       kAwake + kPulse,
       kUnavailable,
       2,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake;
    fake.input.assign(c.input.begin(), c.input.end());
    fake.run();
    EXPECT_THAT(fake.violations, ElementsAre());
    EXPECT_EQ(fake.stdout_bytes, c.stdout_bytes);
    EXPECT_EQ(fake.stderr_bytes, c.stderr_bytes);
    // Even the rows with the unavailable marker expect 0, because the first press had already
    // succeeded.
    EXPECT_EQ(fake.exit_status, 0);
    EXPECT_THAT(fake.events, ElementsAreArray(pulses(c.pulses)));
    EXPECT_TRUE(fake.device_destroyed);
    EXPECT_THAT(last_calls(fake, 3), ElementsAreArray(kRemoveAndExit0));
    // rfind with position 0 matches only at the start of the line, so it works as a prefix test.
    long reads = std::count_if(fake.trace.begin(), fake.trace.end(),
                               [](const std::string& call) { return call.rfind("read(", 0) == 0; });
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(AwakeHelperProtocol, SetupRecordCarriesTheDeviceNameAndIds) {
  FakeSystem fake;
  fake.input = {step(Kind::kEndOfInput)};
  fake.run();
  // 92 bytes are 8 for the ids, 80 for the name and 4 for ff_effects_max. Starting from zeros also
  // checks that the rest of the name and the last field are zero.
  std::string expected(92, '\0');
  // The four 16-bit ids in little-endian order: 0x2d1f appears as 1f 2d.
  const unsigned char ids[] = {0x03, 0x00, 0x1f, 0x2d, 0x01, 0x00, 0x01, 0x00};
  for (int i = 0; i < 8; ++i) expected[i] = static_cast<char>(ids[i]);
  expected.replace(8, 24, "Verdane installer wakeup");
  EXPECT_EQ(fake.setup_record, expected);
}

TEST(AwakeHelperProtocol, StartsWithSetupPauseAndFirstPressBeforeSayingAwake) {
  FakeSystem fake;
  fake.input = {step(Kind::kEndOfInput)};
  fake.run();
  // Twelve calls reach up to and including the first poll. The awake line comes after all four
  // event writes, so whoever reads it knows that the first press was accepted.
  std::vector<std::string> start(fake.trace.begin(), fake.trace.begin() + 12);
  EXPECT_THAT(
      start,
      ElementsAre("openat(AT_FDCWD, /dev/uinput, 0x801, 0) = 3", "ioctl(3, UI_SET_EVBIT, 1) = 0",
                  "ioctl(3, UI_SET_KEYBIT, 143) = 0", "ioctl(3, UI_DEV_SETUP, record) = 0",
                  "ioctl(3, UI_DEV_CREATE, 0) = 0", "nanosleep(250ms) = 0", "write(3, 24) = 24",
                  "write(3, 24) = 24", "write(3, 24) = 24", "write(3, 24) = 24",
                  "write(1, 18) = 18", "ppoll = 1 revents 1"));
}

// A heartbeat costs the poll, the read, four event writes and the marker line.
TEST(AwakeHelperProtocol, OneHeartbeatCostsSevenSystemCalls) {
  FakeSystem fake;
  fake.input = {data(30, kHeartbeat), step(Kind::kEndOfInput, 30)};
  fake.run();
  // Start-up takes entries 0 to 10, so the first poll is entry 11 and the heartbeat's seven calls
  // end at entry 17.
  std::vector<std::string> heartbeat(fake.trace.begin() + 11, fake.trace.begin() + 18);
  EXPECT_THAT(heartbeat, ElementsAre("ppoll = 1 revents 1", "read(0, 64) = 18", "write(3, 24) = 24",
                                     "write(3, 24) = 24", "write(3, 24) = 24", "write(3, 24) = 24",
                                     "write(1, 24) = 24"));
  EXPECT_EQ(fake.trace[18], "ppoll = 1 revents 1");
  EXPECT_EQ(fake.trace[19], "read(0, 64) = 0");
}

TEST(AwakeHelperProtocol, TimesOutAfterSixHundredSecondsOfSilence) {
  FakeSystem fake;
  // 599 s of silence is not yet a timeout; the next 600 s are.
  fake.input = {data(30, kHeartbeat), data(599, kHeartbeat)};
  fake.run();
  EXPECT_THAT(fake.violations, ElementsAre());
  EXPECT_EQ(fake.stdout_bytes, kAwake + kPulse + kPulse);
  EXPECT_EQ(fake.stderr_bytes, kTimeout);
  EXPECT_EQ(fake.exit_status, 0);
  // The 250 ms pause adds nothing to the sum: the first step is due 30 s after the start of the
  // run, and the pause falls within that time.
  EXPECT_EQ(fake.now_ns, (30 + 599 + 600) * kSecond);
  EXPECT_THAT(last_calls(fake, 5),
              ElementsAre("ppoll = 0 revents 0", "write(2, 26) = 26",
                          "ioctl(3, UI_DEV_DESTROY, 0) = 0", "close(3) = 0", "exit(0)"));
}

// The number of pulses follows from the number of reads alone. With a 64-byte buffer, 129 bytes
// arrive as 64, 64 and 1 and give three pulses, while two heartbeat lines in one read give a
// single one.
TEST(AwakeHelperProtocol, InputContentIsNeverInspected) {
  struct Case {
    const char* name;
    std::string bytes;
    int pulses;
  } cases[] = {
      {"one NUL byte", std::string(1, '\0'), 1},
      {"one 0xff byte", std::string(1, '\xff'), 1},
      {"two heartbeat lines in one read", kHeartbeat + kHeartbeat, 1},
      {"100 bytes at once: 64 then 36", std::string(100, 'x'), 2},
      {"exactly 64 bytes", std::string(64, 'y'), 1},
      {"129 bytes", std::string(129, 'z'), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake;
    fake.input = {data(1, c.bytes), step(Kind::kEndOfInput)};
    fake.run();
    EXPECT_THAT(fake.violations, ElementsAre());
    EXPECT_EQ(fake.stdout_bytes, kAwake + repeat(kPulse, c.pulses));
    EXPECT_EQ(fake.stderr_bytes, "");
    EXPECT_EQ(fake.exit_status, 0);
    // One more than the row says, for the opening press, which has no pulse line of its own.
    EXPECT_THAT(fake.events, ElementsAreArray(pulses(c.pulses + 1)));
  }
}

TEST(AwakeHelperProtocol, PollWithoutInputReadyPollsAgainWithoutReading) {
  FakeSystem fake;
  fake.input = {step(Kind::kNotReadable, 10), step(Kind::kEndOfInput, 10)};
  fake.run();
  // The fake leaves POLLOUT in revents and the remaining time in the limit; a helper that did not
  // reset both before the next poll is caught as a violation.
  EXPECT_THAT(fake.violations, ElementsAre());
  EXPECT_EQ(fake.stdout_bytes, kAwake);
  EXPECT_EQ(fake.exit_status, 0);
  // Entries 11 and 12 are both polls; a read between them could block on a real descriptor with
  // nothing to deliver.
  EXPECT_EQ(fake.trace[11], "ppoll = 1 revents 4");
  EXPECT_EQ(fake.trace[12], "ppoll = 1 revents 1");
  EXPECT_EQ(fake.trace[13], "read(0, 64) = 0");
}

// Exit 1 means the device was never usable: setup requests and the first press.
TEST(AwakeHelperSetup, EachFailingSetupStepEndsWithStatusOneAndOnlyTheMarker) {
  // The traces are complete, so they also show what must not happen: no request after the refused
  // one, no UI_DEV_DESTROY for a device that was never created, and no close when the open itself
  // failed.
  struct Case {
    const char* name;
    long open_answer;
    unsigned long failing_request;
    std::vector<std::string> trace;
  } cases[] = {
      {"no device node",
       -2,
       0,
       {"openat(AT_FDCWD, /dev/uinput, 0x801, 0) = -2", "write(2, 33) = 33", "exit(1)"}},
      {"no permission",
       -13,
       0,
       {"openat(AT_FDCWD, /dev/uinput, 0x801, 0) = -13", "write(2, 33) = 33", "exit(1)"}},
      {"event type refused",
       3,
       kUiSetEvbit,
       {"openat(AT_FDCWD, /dev/uinput, 0x801, 0) = 3", "ioctl(3, UI_SET_EVBIT, 1) = -22",
        "write(2, 33) = 33", "close(3) = 0", "exit(1)"}},
      {"key refused",
       3,
       kUiSetKeybit,
       {"openat(AT_FDCWD, /dev/uinput, 0x801, 0) = 3", "ioctl(3, UI_SET_EVBIT, 1) = 0",
        "ioctl(3, UI_SET_KEYBIT, 143) = -22", "write(2, 33) = 33", "close(3) = 0", "exit(1)"}},
      {"setup record refused",
       3,
       kUiDevSetup,
       {"openat(AT_FDCWD, /dev/uinput, 0x801, 0) = 3", "ioctl(3, UI_SET_EVBIT, 1) = 0",
        "ioctl(3, UI_SET_KEYBIT, 143) = 0", "ioctl(3, UI_DEV_SETUP, record) = -22",
        "write(2, 33) = 33", "close(3) = 0", "exit(1)"}},
      {"creation refused",
       3,
       kUiDevCreate,
       {"openat(AT_FDCWD, /dev/uinput, 0x801, 0) = 3", "ioctl(3, UI_SET_EVBIT, 1) = 0",
        "ioctl(3, UI_SET_KEYBIT, 143) = 0", "ioctl(3, UI_DEV_SETUP, record) = 0",
        "ioctl(3, UI_DEV_CREATE, 0) = -22", "write(2, 33) = 33", "close(3) = 0", "exit(1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake;
    fake.open_answer = c.open_answer;
    fake.failing_request = c.failing_request;
    // Not reached on these paths. It gives a helper that wrongly carried on a quick end, and its
    // awake line would then fail the comparison.
    fake.input = {step(Kind::kEndOfInput)};
    fake.run();
    EXPECT_THAT(fake.violations, ElementsAre());
    EXPECT_EQ(fake.stdout_bytes, "");
    EXPECT_EQ(fake.stderr_bytes, kUnavailable);
    EXPECT_EQ(fake.exit_status, 1);
    EXPECT_THAT(fake.events, ElementsAre());
    EXPECT_THAT(fake.trace, ElementsAreArray(c.trace));
  }
}

TEST(AwakeHelperSetup, FailedFirstPressRemovesTheDeviceAndExitsOne) {
  // The answers apply to the four event writes in turn. In the second row the third write, the
  // release, gets 0, which counts as a failure just like a negative answer. In the last row the
  // final report stops after 10 of its 24 bytes, so only three events are delivered.
  struct Case {
    const char* name;
    std::deque<long> device_writes;
    std::vector<DeviceEvent> delivered;
  } cases[] = {
      {"press refused", {-5}, {}},
      {"release refused", {24, 24, 0}, {{1, 143, 1}, {0, 0, 0}}},
      {"last report cut short", {24, 24, 24, 10, -5}, {{1, 143, 1}, {0, 0, 0}, {1, 143, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake;
    fake.device_writes = c.device_writes;
    fake.input = {step(Kind::kEndOfInput)};
    fake.run();
    EXPECT_THAT(fake.violations, ElementsAre());
    EXPECT_EQ(fake.stdout_bytes, "");
    EXPECT_EQ(fake.stderr_bytes, kUnavailable);
    EXPECT_EQ(fake.exit_status, 1);
    EXPECT_THAT(fake.events, ElementsAreArray(c.delivered));
    // The marker is written before the device is removed, and the device is destroyed although the
    // pulse was incomplete.
    EXPECT_THAT(last_calls(fake, 4),
                ElementsAre("write(2, 33) = 33", "ioctl(3, UI_DEV_DESTROY, 0) = 0", "close(3) = 0",
                            "exit(1)"));
  }
}

TEST(AwakeHelperProtocol, FailedHeartbeatPulseEndsWithStatusZero) {
  FakeSystem fake;
  // The first pulse takes four writes; the second pulse's release fails.
  fake.device_writes = {24, 24, 24, 24, 24, 24, -5};
  // The second heartbeat stays unread, because the loop ends at the failed pulse.
  fake.input = {data(30, kHeartbeat), data(30, kHeartbeat)};
  fake.run();
  EXPECT_THAT(fake.violations, ElementsAre());
  // No pulse line appears, since it is written only after all four events of a pulse have gone
  // out.
  EXPECT_EQ(fake.stdout_bytes, kAwake);
  EXPECT_EQ(fake.stderr_bytes, kUnavailable);
  EXPECT_EQ(fake.exit_status, 0);
  // The opening pulse is whole; of the second one only the press and its report arrived before the
  // failure.
  std::vector<DeviceEvent> expected = pulses(1);
  expected.push_back({1, 143, 1});
  expected.push_back({0, 0, 0});
  EXPECT_THAT(fake.events, ElementsAreArray(expected));
  EXPECT_THAT(last_calls(fake, 3), ElementsAreArray(kRemoveAndExit0));
}

TEST(AwakeHelperProtocol, PartialWritesAreContinued) {
  FakeSystem fake;
  // The first event goes out as 1 + 23 bytes and the second as 10 + 10 + 4; after that the list is
  // empty and writes complete. Likewise the 18-byte awake line goes out as 5 + 1 + 12.
  fake.device_writes = {1, 23, 10, 10, 4};
  fake.stdout_writes = {5, 1};
  fake.stderr_writes = {7};
  fake.input = {data(30, kHeartbeat)};
  fake.run();
  EXPECT_THAT(fake.violations, ElementsAre());
  EXPECT_THAT(fake.events, ElementsAreArray(pulses(2)));
  EXPECT_EQ(fake.stdout_bytes, kAwake + kPulse);
  EXPECT_EQ(fake.stderr_bytes, kTimeout);
}

TEST(AwakeHelperProtocol, FailingMarkerWritesAreCutShortAndIgnored) {
  FakeSystem fake;
  // Each failure gives up only the line being written: the 0 ends the awake line after 5 bytes,
  // -32 drops the first pulse line, and the second pulse line finds the list empty and is written
  // whole.
  fake.stdout_writes = {5, 0,
                        -32};  // "VDINS", then the rest of the awake line and a pulse line lost
  fake.stderr_writes = {-32};
  fake.input = {data(30, kHeartbeat), data(30, kHeartbeat)};
  fake.run();
  EXPECT_THAT(fake.violations, ElementsAre());
  EXPECT_EQ(fake.stdout_bytes, "VDINS" + kPulse);
  EXPECT_EQ(fake.stderr_bytes, "");
  EXPECT_EQ(fake.exit_status, 0);
  // The opening press and both heartbeats still produce full pulses, so a lost marker holds back
  // neither the key events nor the normal exit.
  EXPECT_THAT(fake.events, ElementsAreArray(pulses(3)));
}

TEST(AwakeHelperSetup, InterruptedPauseIsNotResumed) {
  FakeSystem fake;
  fake.nanosleep_answer = -4;
  fake.input = {step(Kind::kEndOfInput)};
  fake.run();
  EXPECT_THAT(fake.violations, ElementsAre());
  EXPECT_EQ(fake.stdout_bytes, kAwake);
  EXPECT_EQ(fake.exit_status, 0);
  EXPECT_EQ(fake.trace[5], "nanosleep(250ms) = -4");
  // The first press follows directly: the pause only gives the input stack time, so its answer is
  // ignored and no second sleep is made for the remainder.
  EXPECT_EQ(fake.trace[6], "write(3, 24) = 24");
}

}  // namespace
}  // namespace vd::awake::testing
