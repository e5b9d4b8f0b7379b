// Signed peers: a throw-away root (made in the build tree) and further
// throw-away signers made here sign copies of rpc_peer_signed with
// scripts/sign-executable.sh. A signed listener refuses clients that are
// unsigned, signed under another name or root, signed twice or altered after
// signing, and goes on; a signed client refuses a wrongly signed server; an
// unsigned pair talks and says so once; an ordinary user verifies a root
// listener through the file it publishes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/rpcutil/signature.h"
#include "tests/support/process.h"

namespace ostra::rpcutil {
namespace {

using ostra::testing::BackgroundProcess;
using ostra::testing::ProcessResult;
using ostra::testing::RunProcess;
using ostra::testing::TempDir;

const std::string kCA = TEST_CA_DIR;
const char kBanner[] = "******** Executable unsigned. Not for production use. ********";

ProcessResult sh(const std::string& cmd) {
  ProcessResult r = RunProcess({"/bin/sh", "-c", cmd});
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out << r.err;
  return r;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Signers holds the throw-away keys and the signed copies of rpc_peer_signed.
class Signers : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);  // other users' processes run the copies in the root test
    d = dir_.path();
    // A signer under the build's test root, one with another name, and a second root with a signer of the right name.
    leaf("good", "ostralink test signer", kCA + "/root.pem", kCA + "/root.key");
    leaf("othercn", "someone else", kCA + "/root.pem", kCA + "/root.key");
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/root2.key -out " + d +
       "/root2.pem -subj '/CN=ostralink test root' -days 2 -addext basicConstraints=critical,CA:TRUE 2>/dev/null");
    leaf("otherroot", "ostralink test signer", d + "/root2.pem", d + "/root2.key");

    copy("unsigned");
    sign("good", "good", kCA + "/root.pem");
    sign("othercn", "othercn", kCA + "/root.pem");
    sign("otherroot", "otherroot", d + "/root2.pem");
    sign("twice", "good", kCA + "/root.pem", " --extra-signer " + d + "/othercn.pem " + d + "/othercn.key");
    sign("flipped", "good", kCA + "/root.pem");
    int fd = ::open(exe("flipped").c_str(), O_RDWR);
    char c;
    ASSERT_EQ(::pread(fd, &c, 1, 4096), 1);
    c ^= 0x01;
    ASSERT_EQ(::pwrite(fd, &c, 1, 4096), 1);
    ::close(fd);
  }

  void leaf(const std::string& name, const std::string& cn, const std::string& ca, const std::string& ca_key) {
    sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/" + name + ".key -subj '/CN=" +
       cn + "' 2>/dev/null | openssl x509 -req -CA " + ca + " -CAkey " + ca_key + " -days 2 -out " + d + "/" + name +
       ".pem 2>/dev/null");
  }
  std::string exe(const std::string& name) { return d + "/peer-" + name; }
  void copy(const std::string& name) { sh("cp " + std::string(RPC_PEER_SIGNED_PATH) + " " + exe(name) + " && chmod 0755 " + exe(name)); }
  void sign(const std::string& name, const std::string& signer, const std::string& chain, const std::string& extra = "") {
    copy(name);
    sh(std::string(SIGN_SCRIPT) + " " + exe(name) + " " + d + "/" + signer + ".pem " + d + "/" + signer + ".key " + chain +
       extra + " >/dev/null");
  }

  TempDir dir_;
  std::string d;
};

TEST_F(Signers, SignatureCheckNamesWhatIsWrong) {
  struct Case {
    const char* name;
    std::string chain_error, trust_error;  // "" for none
  } cases[] = {
      {"good", "", ""},
      {"unsigned", "no signature found in " + exe("unsigned"), ""},
      {"othercn", "valid signing certificate not found, invalid common name", ""},
      {"otherroot", "valid root certificate not found", ""},
      {"twice", "incorrect count of signer certificates", ""},
      {"flipped", "", "executable signature is not trusted: "},
  };
  SignatureSettings s = BuildSignatureSettings();
  for (const auto& c : cases) {
    int fd = ::open(exe(c.name).c_str(), O_RDONLY);
    SignatureCheck got = CheckExecutableSignature(fd, exe(c.name), s, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ::close(fd);
    EXPECT_EQ(got.chain ? got.chain.Text() : "", c.chain_error) << c.name;
    EXPECT_EQ(got.trust ? got.trust.Text().substr(0, c.trust_error.size()) : "", c.trust_error) << c.name;
  }
  // Signing a signed file again is refused by the script.
  ProcessResult again = RunProcess({"/bin/sh", "-c", std::string(SIGN_SCRIPT) + " " + exe("good") + " " + d + "/good.pem " + d + "/good.key"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("is already signed"), std::string::npos);
  // A check past its deadline fails instead of stalling.
  int fd = ::open(exe("good").c_str(), O_RDONLY);
  SignatureCheck late = CheckExecutableSignature(fd, exe("good"), s, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  ::close(fd);
  EXPECT_EQ(late.trust.Text(), "executable signature is not trusted: check took too long");
}

// A peer can truncate its executable (once its process has exited) while
// the listener checks it, and can offer one larger than any build: the
// check fails cleanly instead of faulting or reading without bound.
TEST_F(Signers, SignatureCheckSurvivesAFileTruncatedWhileCheckedAndRefusesAHugeOne) {
  SignatureSettings s = BuildSignatureSettings();
  std::string path = exe("good");
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(content.size(), 1u << 20);
  std::string victim = d + "/victim";
  sh("cp " + path + " " + victim);
  // In a child process: a fault there fails this test instead of ending it.
  EXPECT_EXIT(
      {
        int rfd = ::open(victim.c_str(), O_RDONLY);
        int wfd = ::open(victim.c_str(), O_WRONLY);
        std::atomic<bool> stop{false};
        std::thread shrink([&] {
          while (!stop.load()) {
            (void)!::ftruncate(wfd, static_cast<off_t>(content.size() / 3));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            (void)!::pwrite(wfd, content.data(), content.size(), 0);
          }
        });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        int failed = 0;
        while (std::chrono::steady_clock::now() < until) {
          SignatureCheck c = CheckExecutableSignature(rfd, victim, s, std::chrono::steady_clock::now() + std::chrono::seconds(5));
          if (!c.ok()) ++failed;
        }
        stop = true;
        shrink.join();
        std::exit(failed > 0 ? 0 : 3);  // some checks must have met a short file
      },
      ::testing::ExitedWithCode(0), "");

  // Larger than the cap: refused from its size alone (a sparse file).
  std::string huge = d + "/huge";
  int fd = ::open(huge.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxSignedExecutableBytes + 4096)), 0);
  SignatureCheck big = CheckExecutableSignature(fd, huge, s, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ::close(fd);
  EXPECT_EQ(big.chain.Text(), huge + " is larger than " + std::to_string(kMaxSignedExecutableBytes) + " bytes");
}

TEST_F(Signers, SignedListenerRefusesBadClientsAndGoesOn) {
  std::string sock = d + "/run/tun.sock";
  BackgroundProcess listener({exe("good"), "listen", sock});
  ASSERT_NE(listener.WaitForOutput("listening\n"), "") << listener.Err();
  struct Case {
    const char* name;
    std::string reason;
  } cases[] = {
      {"unsigned", "error verifying executable certificate chain: no signature found in " + exe("unsigned")},
      {"othercn", "error verifying executable certificate chain: valid signing certificate not found, invalid common name"},
      {"otherroot", "error verifying executable certificate chain: valid root certificate not found"},
      {"twice", "error verifying executable certificate chain: incorrect count of signer certificates"},
      {"flipped", "error verifying executable windows verify trust: executable signature is not trusted: "},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProcess({exe(c.name), "call", sock});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "call error: connection invalid or terminated\n") << c.name << r.err;
    EXPECT_NE(listener.Err().find("accept(): unable to verify client signature client lacks proper signing: " + c.reason),
              std::string::npos)
        << c.name << "\n"
        << listener.Err();
  }
  ProcessResult ok = RunProcess({exe("good"), "call", sock});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "reply v=1 sid=uid:" + std::to_string(::geteuid()) + "\n");
  std::string log = listener.Err();
  EXPECT_NE(log.find("Using peer requirements: \"certificate leaf[subject.CN] = 'ostralink test signer' and "
                     "certificate root[thumbprint] = '"),
            std::string::npos)
      << log;
  EXPECT_EQ(count(log, kBanner), 0u);
  EXPECT_EQ(count(ok.err, kBanner), 0u);
}

TEST_F(Signers, SignedClientRefusesWronglySignedServer) {
  for (const char* server : {"othercn", "flipped"}) {
    std::string sock = d + "/run-" + server + "/tun.sock";
    BackgroundProcess listener({exe(server), "listen", sock});
    ASSERT_NE(listener.WaitForOutput("listening\n"), "");
    ProcessResult r = RunProcess({exe("good"), "call", sock});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("dial error: dial(): error verifying server signature server lacks proper signing: error verifying executable ", 0), 0u)
        << server << ": " << r.out;
  }
}

TEST_F(Signers, UnsignedPairTalksAndSaysSoOncePerListenAndDial) {
  std::string sock = d + "/run/adhoc.sock";
  BackgroundProcess listener({exe("unsigned"), "listen", sock});
  ASSERT_NE(listener.WaitForOutput("listening\n"), "");
  ProcessResult r = RunProcess({exe("unsigned"), "call", sock});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, kBanner), 1u) << r.err;
  EXPECT_NE(r.err.find("dial(): unable to verify this process's signature: error verifying executable certificate chain: no signature found in "),
            std::string::npos);
  ASSERT_NE(listener.WaitForOutput("accepted "), "");
  EXPECT_EQ(count(listener.Err(), kBanner), 1u) << listener.Err();
  EXPECT_NE(listener.Err().find("listen(): unable to verify this process's signature: "), std::string::npos);
}

TEST_F(Signers, OrdinaryUserVerifiesRootListenerThroughPublishedFile) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run the client as another user";
  }
  std::string run = d + "/run";
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  std::string sock = run + "/tun.sock";
  BackgroundProcess listener({exe("good"), "listen", sock});
  ASSERT_NE(listener.WaitForOutput("listening\n"), "") << listener.Err();
  struct stat st {};
  ASSERT_EQ(::stat((sock + ".owner").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ProcessResult r =
      RunProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe("good"), "call", sock});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "reply v=1 sid=uid:65534\n") << r.err;
  // A wrongly signed client of that user is still refused.
  ProcessResult bad =
      RunProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe("othercn"), "call", sock});
  EXPECT_EQ(bad.status, 1);
}

}  // namespace
}  // namespace ostra::rpcutil
