// The kept address list is listed again when an address comes or goes, and not otherwise.
// Checked in a network namespace of the test's own, where adding an address touches nothing
// outside it.
#include "server/address_cache.h"

#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace pelorix::server {
namespace {

// 0: as expected; other values name the step that failed; 99: no namespace to be had.
int runInOwnNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return 99;
  if (std::system("ip link add T-ac type veth peer name T-ad && ip link set T-ac up && ip link set T-ad up") != 0)
    return 99;
  int lists = 0;
  AddressCache cache([&] {
    ++lists;
    return discovery::LocalIPv4Addresses();
  });
  auto has = [](const std::vector<std::string>& v, const char* a) { return std::find(v.begin(), v.end(), a) != v.end(); };
  if (has(cache.Current(), "10.200.9.1")) return 1;
  for (int i = 0; i < 50; ++i) cache.Current();
  if (lists != 1) return 2;  // nothing changed: listed once
  if (std::system("ip addr add 10.200.9.1/24 dev T-ac") != 0) return 99;
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = has(cache.Current(), "10.200.9.1");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!seen) return 3;
  int after = lists;
  for (int i = 0; i < 50; ++i) cache.Current();
  if (lists != after) return 4;
  if (std::system("ip addr del 10.200.9.1/24 dev T-ac") != 0) return 99;
  for (int i = 0; i < 200; ++i) {
    if (!has(cache.Current(), "10.200.9.1")) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 5;
}

TEST(AddressCacheTest, ListsAgainOnlyWhenAnAddressChanges) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(runInOwnNamespace());
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace pelorix::server
