// The channel between the capture's user process and its root core: the
// grammar as a table, the start message's fields, a descriptor that comes
// along or is refused.
#include "channel/Channel.h"
#include "channel/ProcessEventMessage.h"
#include "channel/StartRequest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ovk::capture;

TEST(Channel, TheGrammarTakesOnlyWhatMatchesExactly) {
  const std::vector<std::string> text{"note"};
  const struct {
    std::string line;
    bool taken;
  } cases[] = {
      {"stop", true},
      {"start profiles=CPU+GPU mode=memory", true},
      {"note the recording ended; all = fine", true},
      {"Stop", false},
      {"stop ", false},
      {"start profiles=CPU  mode=memory", false},
      {"start profiles=CPU mode=memory ", false},
      {"start profiles=CPU profiles=GPU", false},
      {"start profiles=", false},
      {"start =CPU", false},
      {"start profiles=CPU;GPU", false},
      {"start profiles=\"CPU\"", false},
      {"start profiles=-stop", true}, // a value, never a switch: StartRequest refuses it
      {"start profiles=" + std::string(65, 'C'), false},
      {"note tab\there", false},
      {"note " + std::string(kMaxMessageBytes, 'x'), false},
      {"verbthatistoolong", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto message = parseMessage(c.line, text, error);
    EXPECT_EQ(message.has_value(), c.taken) << c.line.substr(0, 80) << ": " << error;
    if (message) {
      EXPECT_EQ(formatMessage(*message), c.line + "\n");
    }
  }
}

TEST(Channel, TheStartMessageNamesItsFieldsStrictly) {
  const struct {
    std::string line;
    bool taken;
  } cases[] = {
      {"start profiles=CPU+GPU mode=memory", true},
      {"start mode=file profiles=OffCPU", true},
      {"start profiles=CPU", false},
      {"start mode=memory", false},
      {"start profiles=cpu mode=memory", false},
      {"start profiles=CPU+CPU mode=memory", false},
      {"start profiles=CPU+ mode=memory", false},
      {"start profiles=-stop mode=memory", false},
      {"start profiles=CPU mode=disk", false},
      {"start profiles=CPU mode=memory flight=1", false},
      {"start profiles=CPU mode=memory flight=on callgraph=dwarf,8192", true},
      {"start profiles=CPU mode=memory callgraph=lbr", true},
      {"start profiles=CPU mode=memory callgraph=dwarf,12", false},
      {"start profiles=CPU mode=memory callgraph=dwarf,0008", false},
      {"start profiles=CPU mode=memory callgraph=dwarf,65536", false},
      {"start profiles=CPU mode=memory callgraph=-g", false},
      {"stop profiles=CPU mode=memory", false},
      // The names a flight's core watches for: comm names, each once, and
      // only in a flight.
      {"start profiles=CPU mode=memory flight=on exits=make/g++ starts=cc1plus", true},
      {"start profiles=CPU mode=memory flight=on exits=a.out,2", true},
      {"start profiles=CPU mode=memory exits=make", false},
      {"start profiles=CPU mode=memory flight=on exits=make/make", false},
      {"start profiles=CPU mode=memory flight=on exits=make//cc", false},
      {"start profiles=CPU mode=memory flight=on exits=/bin/sh", false},
      {"start profiles=CPU mode=memory flight=on starts=make/", false},
      {"start profiles=CPU mode=memory flight=on starts=sixteen-bytes-xx", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto message = parseMessage(c.line, {}, error);
    ASSERT_TRUE(message) << c.line << ": " << error;
    const auto request = parseStartRequest(*message, error);
    EXPECT_EQ(request.has_value(), c.taken) << c.line << ": " << error;
  }
  StartRequest request;
  request.profiles = {"CPU", "OffCPU"};
  request.fileMode = true;
  request.callGraph = "dwarf,8192";
  request.flight = true;
  request.exitNames = {"make", "g++"};
  request.startNames = {"cc1plus"};
  std::string error;
  const auto again = parseStartRequest(startMessage(request), error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->profiles, request.profiles);
  EXPECT_TRUE(again->fileMode);
  EXPECT_EQ(again->callGraph, "dwarf,8192");
  EXPECT_EQ(again->exitNames, request.exitNames);
  EXPECT_EQ(again->startNames, request.startNames);
}

TEST(Channel, AProcessEventIsReadStrictly) {
  const struct {
    std::string line;
    bool taken;
  } cases[] = {
      {"process what=exit pid=4242 name=make", true},
      {"process what=start pid=1 name=g++ more=17", true},
      {"process what=exit pid=0 name=make", false},
      {"process what=exit pid=042 name=make", false},
      {"process what=exit pid=2147483648 name=make", false},
      {"process what=ended pid=12 name=make", false},
      {"process what=exit pid=12 name=a/b", false},
      {"process what=exit pid=12", false},
      {"process what=exit pid=12 name=make path=/bin/sh", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto message = parseMessage(c.line, {}, error);
    ASSERT_TRUE(message) << c.line << ": " << error;
    const auto event = parseProcessEventMessage(*message, error);
    EXPECT_EQ(event.has_value(), c.taken) << c.line << ": " << error;
    if (event) {
      EXPECT_EQ(formatMessage(processEventMessage(*event)), c.line + "\n");
    }
  }
}

// A descriptor travels only with a message that may bring one; a message cut
// off by the peer's end, or longer than the bound, is refused.
TEST(Channel, DescriptorsAndBoundsOnARealSocket) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Channel user(pair[0]), core(pair[1]);
  std::string error;
  StartRequest cpu;
  cpu.profiles = {"CPU"};
  ChannelMessage start = startMessage(cpu);
  start.fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(user.send(start, error)) << error;
  ::close(start.fd);
  ChannelMessage stop;
  stop.verb = "stop";
  ASSERT_TRUE(user.send(stop, error));
  ChannelMessage got;
  ASSERT_EQ(core.receive(got, {}, {"start"}, error), Channel::Got::Message) << error;
  EXPECT_EQ(got.verb, "start");
  ASSERT_GE(got.fd, 0);
  struct stat root {
  }, received{};
  ::stat("/", &root);
  ::fstat(got.fd, &received);
  EXPECT_EQ(received.st_ino, root.st_ino);
  ::close(got.fd);
  ASSERT_EQ(core.receive(got, {}, {"start"}, error), Channel::Got::Message) << error;
  EXPECT_EQ(got.verb, "stop");

  // A plain message, then one with a descriptor, both queued before the
  // read: one read brings both, and the descriptor is the second's.
  ASSERT_TRUE(user.send(stop, error));
  start.fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(user.send(start, error)) << error;
  ::close(start.fd);
  ASSERT_EQ(core.receive(got, {}, {"start"}, error), Channel::Got::Message) << error;
  EXPECT_EQ(got.verb, "stop");
  EXPECT_EQ(got.fd, -1);
  ASSERT_EQ(core.receive(got, {}, {"start"}, error), Channel::Got::Message) << error;
  EXPECT_EQ(got.verb, "start");
  EXPECT_GE(got.fd, 0);
  ::close(got.fd);

  // A descriptor with "stop" is refused, and closed.
  stop.fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(user.send(stop, error));
  ::close(stop.fd);
  EXPECT_EQ(core.receive(got, {}, {"start"}, error), Channel::Got::Bad);
  EXPECT_EQ(got.fd, -1);

  // Bytes without an end of line, beyond the bound.
  const std::string flood(kMaxMessageBytes + 10, 'a');
  ASSERT_EQ(::send(pair[0], flood.data(), flood.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(flood.size()));
  EXPECT_EQ(core.receive(got, {}, {}, error), Channel::Got::Bad) << error;
}

TEST(Channel, TheEndInTheMiddleOfAMessageIsNotAMessage) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Channel core(pair[1]);
  ASSERT_EQ(::send(pair[0], "disc", 4, MSG_NOSIGNAL), 4);
  ::close(pair[0]);
  ChannelMessage got;
  std::string error;
  EXPECT_EQ(core.receive(got, {}, {}, error), Channel::Got::Bad);
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  Channel quiet(other[1]);
  ::close(other[0]);
  EXPECT_EQ(quiet.receive(got, {}, {}, error), Channel::Got::Closed);
}

// A peer that ends with our last message unread (a pkexec dismissed before
// the core ran, a core that died at the start) resets the socket: that is
// the channel's end, not a message out of the grammar.
TEST(Channel, APeerGoneWithOurMessageUnreadHasClosedIt) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Channel user(pair[0]);
  ChannelMessage stop;
  stop.verb = "stop";
  std::string error;
  ASSERT_TRUE(user.send(stop, error)) << error;
  ::close(pair[1]);
  ChannelMessage got;
  EXPECT_EQ(user.receive(got, {}, {}, error), Channel::Got::Closed) << error;
}
