// The host's application identity and data directory: given in code before the default device is
// first used, they name the device, place its files (all folders private) and reach the gateway's
// token request. A process has one default device, so the cases that use it run in a child
// process of their own (tests/support/ChildProcess.h).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/MessagePack.h"
#include "gateway/GatewayManager.h"
#include "gateway/GatewayMessageOperator.h"
#include "gateway/GatewaySettings.h"
#include "platform/DeviceContext.h"
#include "platform/Http.h"
#include "platform/real/RealBackend.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

// The beginning of the message, which is enough for count() to find it in the child's output.
constexpr const char* kNoIdentityWarning = "Warning: no application identity was set";

// An unset variable and an empty one both give "", because getenv returns null for the former and
// a string cannot be built from null.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Every folder at or under `root` whose mode is not 0700.
std::vector<std::string> nonPrivateFolders(const fs::path& root) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    // The mask takes in the set-id and sticky bits as well as the permissions, so 02700 is
    // reported just as 0755 is. A folder that cannot be examined is left out of the result.
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 07777) != 0700) out.push_back(p.string());
  };
  check(root);
  // The iterator does not yield the root itself, hence the separate check above. It throws if the
  // root does not exist, which fails the calling test.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory()) check(e.path());
  return out;
}

// Fills the device's stores so that each of its folders exists.
void touchEveryStore(DeviceContext& device) {
  KeychainItem item;
  item.service = "svc";
  item.account = "acct";
  // ASSERT leaves this function alone; the calling test carries on with the failure recorded.
  ASSERT_EQ(device.keychain().add(item), kStatusSuccess);
  device.userDefaults().setBool("flag", true);
  // Pushes the setting out to its file, which the tests look for afterwards.
  device.userDefaults().synchronize();
}

// Sets a process-wide variable for the length of a scope and then puts back what was there. An
// empty value removes the variable, so a setting inherited from the shell cannot influence the
// case.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copies the old text before the change, since the pointer from getenv may not stay valid
    // after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value.empty())
      ::unsetenv(name);
    else
      ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Holds the pointer, not a copy, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  // Empty when the variable was unset, which is kept apart from one that was set to an empty
  // string.
  std::optional<std::string> old_;
};

TEST(ApplicationDevice, PlacesItsFilesByIdentityAndEnvironmentInPrivateFolders) {
  struct Case {
    const char* what;
    bool dataInIdentity;
    bool dataInEnvironment;
    bool documentsInEnvironment;
  };
  // In the second row both directories are given and the environment's wins. In the third, the
  // documents move while the keychain and preferences stay under the identity's directory.
  const Case cases[] = {
      {"identity's data directory", true, false, false},
      {"$TW_DATA_DIR over the identity's", true, true, false},
      {"$TW_DOCUMENTS_DIR for the documents only", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp("tw-identity");
    const fs::path fromIdentity = tmp.path() / "app" / "data";  // its parent does not exist yet
    const fs::path fromEnvironment = tmp.path() / "env-data";
    const fs::path documents = tmp.path() / "env-docs";
    // The variables have to be set before the device is made. Locals are destroyed in reverse, so
    // the device goes first, then the variables are restored, and the temporary folder is removed
    // last.
    ScopedEnv data("TW_DATA_DIR", c.dataInEnvironment ? fromEnvironment.string() : "");
    ScopedEnv docs("TW_DOCUMENTS_DIR", c.documentsInEnvironment ? documents.string() : "");
    ApplicationIdentity identity{"org.example.chat", "kitchen", c.dataInIdentity ? fromIdentity : fs::path()};
    auto device = real::makeApplicationDevice(identity);
    touchEveryStore(*device);

    const fs::path root = c.dataInEnvironment ? fromEnvironment : fromIdentity;
    EXPECT_EQ(device->name(), "kitchen");
    EXPECT_EQ(device->bundle().bundleIdentifier, "org.example.chat");
    EXPECT_EQ(device->bundle().deviceName, "kitchen");
    EXPECT_EQ(device->backend().dataDirectory(), root);
    EXPECT_EQ(device->documentsDirectory(), c.documentsInEnvironment ? documents : root / "Documents");
    EXPECT_TRUE(fs::exists(root / "Keychain" / "keychain.db"));
    EXPECT_TRUE(fs::exists(root / "Preferences" / "defaults.txt"));
    EXPECT_TRUE(fs::is_directory(device->documentsDirectory()));
    EXPECT_EQ(nonPrivateFolders(root), std::vector<std::string>{});
    // This folder lies beside the data root, not below it, so the walk above did not reach it.
    if (c.documentsInEnvironment) {
      EXPECT_EQ(nonPrivateFolders(documents), std::vector<std::string>{});
    }
  }
}

TEST(ApplicationIdentity, RefusesIdentifiersThatCannotNameAFolder) {
  // The default data path ends in a folder named after the identifier, so an empty name, a
  // separator of either kind or a step to the parent is refused, and a reason must be given.
  for (const char* id : {"", "org/example", "..", "a\\b"}) {
    std::string why;
    EXPECT_FALSE(DeviceContext::setApplicationIdentity({id, "", {}}, &why)) << id;
    EXPECT_FALSE(why.empty()) << id;
  }
}

// An HTTP client that records requests and answers each with a token.
class RecordingHttpClient final : public HttpClient {
 public:
  explicit RecordingHttpClient(DeviceContext& device) : queue_(device.makeSerialQueue("test.http")) {}
  // Stores the request and answers later on the client's own queue. The completion therefore does
  // not run inside send(), and the inner block has released the mutex by then, so a completion may
  // call requests() or send() again.
  void send(HttpRequest request, HttpCompletion completion) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    queue_->async([completion = std::move(completion)] {
      HttpResult result;
      const std::string body = "{\"token\":\"t-1\"}";
      result.response = HttpResponse{200, std::vector<std::uint8_t>(body.begin(), body.end())};
      completion(std::move(result));
    });
  }
  Queue& completionQueue() override { return *queue_; }
  // Returns a copy made under the lock, so the caller can read it while further requests arrive.
  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  QueuePtr queue_;
  std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

// Child: sets the identity (unless TW_TEST_SKIP_IDENTITY is set), uses the default device, and asks
// the gateway for a token through it.
TEST(ApplicationIdentityChild, DISABLED_UsesTheDefaultDevice) {
  // Runs only when the parent starts it by name, as GoogleTest skips tests with the DISABLED_
  // prefix in a normal run.
  const bool setIdentity = env("TW_TEST_SKIP_IDENTITY").empty();
  if (setIdentity) {
    std::string why;
    ASSERT_TRUE(DeviceContext::setApplicationIdentity({"org.example.chat", "kitchen", env("TW_TEST_DATA")}, &why))
        << why;
  }
  // The first use fixes the identity for the rest of the process, so setting it has to come before
  // this line. The second attempt below must fail with "already in use".
  DeviceContext& device = DeviceContext::defaultDevice();
  EXPECT_EQ(&DeviceContext::current(), &device);
  EXPECT_EQ(&DeviceContext::defaultDevice(), &device);
  std::string why;
  EXPECT_FALSE(DeviceContext::setApplicationIdentity({"org.example.other", "", {}}, &why));
  EXPECT_NE(why.find("already in use"), std::string::npos) << why;
  touchEveryStore(device);
  // The parent searches the output for these lines, including label and line end, so their wording
  // must match the strings in the DefaultDeviceIdentity tests.
  std::cout << "DATA " << device.backend().dataDirectory().string() << "\n";
  std::cout << "NAME " << device.name() << "\n";

  auto http = std::make_shared<RecordingHttpClient>(device);
  // Installed before the token is requested, so the request is recorded here and does not go out
  // to the network.
  installHttpClient(device, http);
  ASSERT_TRUE(setGatewaySettings(
      {"token.test", "relay.test", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}));
  auto op = GatewayMessageOperator::create();
  op->setUserId("6f1c3a2e-8d0b-4e55-9a61-2c7d9e0b4f13");
  op->setAppKey("app-key");
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  op->requestTokenWithFinishBlock([&](std::optional<Error>) {
    // The callback refers to locals of this test. Notifying with the lock held means the waiting
    // side cannot get past its wait, and end their lifetime, before notify_all has returned.
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  // The predicate covers a callback that finished before the wait began, as well as spurious
  // wakeups.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
  const auto requests = http->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = msgpack::decode(requests[0].body);
  ASSERT_TRUE(body && body->isMap());
  const Value* bundleId = body->find("bundleId");
  ASSERT_NE(bundleId, nullptr);
  // describe() puts a string in quotation marks, which is why the parent looks for the identifier
  // with quotes around it.
  std::cout << "BUNDLE " << bundleId->describe() << "\n";
}

struct ChildRun {
  int status;
  std::string output;
};

ChildRun runDefaultDeviceChild(const fs::path& home, const std::string& data, bool setIdentity) {
  // HOME points into the temporary folder, so the shared default directory is created there and
  // not in the real home. The two directory variables are blanked so that the caller's own
  // settings do not decide the path.
  std::vector<std::pair<std::string, std::string>> vars = {
      {"HOME", home.string()}, {"TW_TEST_DATA", data}, {"TW_DATA_DIR", ""}, {"TW_DOCUMENTS_DIR", ""}};
  if (!setIdentity) vars.emplace_back("TW_TEST_SKIP_IDENTITY", "1");
  test::ChildProcess child("ApplicationIdentityChild.DISABLED_UsesTheDefaultDevice", vars);
  const int status = child.wait();
  return {status, child.output};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Moves on by one character after each match, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(DefaultDeviceIdentity, SetInCodeNamesTheDeviceItsFilesAndTheTokenRequest) {
  test::TempDir tmp("tw-identity");
  const fs::path data = tmp.path() / "chat-data";
  const auto run = runDefaultDeviceChild(tmp.path(), data.string(), true);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("DATA " + data.string() + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("NAME kitchen\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("BUNDLE \"org.example.chat\"\n"), std::string::npos) << run.output;
  EXPECT_EQ(count(run.output, kNoIdentityWarning), 0u) << run.output;
  EXPECT_TRUE(fs::exists(data / "Keychain" / "keychain.db"));
  EXPECT_EQ(nonPrivateFolders(data), std::vector<std::string>{});
  // HOME is this temporary folder, so a `.local` here would mean that the default location had
  // been touched despite the given directory.
  EXPECT_FALSE(fs::exists(tmp.path() / ".local"));
}

TEST(DefaultDeviceIdentity, WithoutOneKeepsTheSharedDefaultAndSaysSoOnce) {
  test::TempDir tmp("tw-identity");
  const auto run = runDefaultDeviceChild(tmp.path(), "", false);
  ASSERT_EQ(run.status, 0) << run.output;
  const fs::path data = tmp.path() / ".local" / "share" / "tw" / "com.example.twhost";
  EXPECT_NE(run.output.find("DATA " + data.string() + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("BUNDLE \"com.example.twhost\"\n"), std::string::npos) << run.output;
  // The child asks for the default device more than once, yet the warning must appear a single
  // time.
  EXPECT_EQ(count(run.output, kNoIdentityWarning), 1u) << run.output;
  EXPECT_EQ(nonPrivateFolders(data), std::vector<std::string>{});
}

}  // namespace
}  // namespace tw::platform
