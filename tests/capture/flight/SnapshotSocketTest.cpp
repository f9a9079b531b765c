// The snapshot socket's name belongs to the one socket that bound it: the
// object it was moved out of leaves it alone, a second flight of the same
// user is refused without touching it, and it goes with its socket. Each
// step gives back every descriptor it took.
#include "flight/SnapshotSocket.h"

#include "io/DescriptorIo.h"
#include "io/UniqueFd.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ovk::capture;
using ovk::io::UniqueFd;
using ovk::test::TempDir;

namespace {

// Where a flight run as this test listens, and for whom. As root that is
// root's own folder, shared with real flights: the owner is a uid no user
// has, one per test process, so that no name of theirs is met.
struct Place {
  fs::path socket;
  uid_t owner;
};

Place placeFor(const TempDir& runtime) {
  if (::geteuid() != 0) {
    ovk::test::setEnv("XDG_RUNTIME_DIR", runtime.path().c_str());
    return {runtime / snapshotSocketName(::geteuid()), ::geteuid()};
  }
  if (::mkdir(kSnapshotSocketFolder, 0755) != 0) {
    EXPECT_EQ(errno, EEXIST) << std::strerror(errno);
  }
  const uid_t owner = 4000000000u + static_cast<uid_t>(::getpid() % 100000);
  return {fs::path(kSnapshotSocketFolder) / snapshotSocketName(owner), owner};
}

sockaddr_un addressOf(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A client that has sent `request`; nothing when it cannot connect.
UniqueFd ask(const fs::path& path, const std::string& request) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = addressOf(path);
  if (!fd ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !ovk::io::writeAll(fd.get(), request))
    return {};
  return fd;
}

} // namespace

TEST(SnapshotSocket, TheNameStaysWithTheSocketItWasMovedIntoAndGoesWithIt) {
  TempDir runtime("flight-runtime");
  const Place place = placeFor(runtime);
  const std::size_t descriptors = ovk::test::openDescriptorCount();
  std::string error;
  {
    auto listened = SnapshotSocket::listen(place.owner, error);
    ASSERT_TRUE(listened) << error;
    std::optional<SnapshotSocket> flight;
    flight.emplace(std::move(*listened));
    listened.reset();
    ASSERT_TRUE(fs::exists(place.socket)) << "the moved-from socket removed the name";

    const struct {
      const char* request;
      bool asked;
      const char* answer;
    } cases[] = {{"snapshot\n", true, "saving bundle 1\n"},
                 {"snap\n", false, "refused: the request is the line \"snapshot\"\n"}};
    for (const auto& c : cases) {
      const UniqueFd client = ask(place.socket, c.request);
      ASSERT_TRUE(client) << std::strerror(errno);
      std::string refused;
      EXPECT_EQ(flight->accept("saving bundle 1", refused), c.asked) << c.request;
      EXPECT_EQ(refused, "");
      std::string answer;
      EXPECT_TRUE(ovk::io::readAll(client.get(), answer)) << std::strerror(errno);
      EXPECT_EQ(answer, c.answer);
    }
    flight.reset();
    EXPECT_FALSE(fs::exists(place.socket));
  }
  EXPECT_EQ(ovk::test::openDescriptorCount(), descriptors);
}

TEST(SnapshotSocket, ANameLeftByAKilledFlightIsTakenOverAndARunningOneIsNot) {
  TempDir runtime("flight-runtime");
  const Place place = placeFor(runtime);
  {
    // A killed flight's name: a socket file on which nobody listens.
    const UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf(place.socket);
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
  }
  const std::size_t descriptors = ovk::test::openDescriptorCount();
  std::string error;
  {
    auto running = SnapshotSocket::listen(place.owner, error);
    ASSERT_TRUE(running) << error;
    auto second = SnapshotSocket::listen(place.owner, error);
    EXPECT_FALSE(second);
    EXPECT_NE(error.find("another flight capture of this user is running (" +
                         place.socket.string() + ")"),
              std::string::npos)
        << error;
    const UniqueFd client = ask(place.socket, "snapshot\n");
    ASSERT_TRUE(client) << "the refused flight took the running one's name or socket";
    // The refused flight's probe came first: a connection that asks
    // nothing, answered without a word to the flight.
    std::string refused;
    EXPECT_FALSE(running->accept("saving bundle 1", refused));
    EXPECT_TRUE(running->accept("saving bundle 1", refused));
    EXPECT_EQ(refused, "");
  }
  EXPECT_FALSE(fs::exists(place.socket));
  EXPECT_EQ(ovk::test::openDescriptorCount(), descriptors);
}
