// The Windows layer of the store: the owner-only access-control list of
// store directories (read back with the system's own calls), the storage
// root, replacement of a record that another program holds open, process
// liveness through process handles, and lock files of ended and live
// processes.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <thread>

#include "internal/storage/directory.h"
#include "internal/storage/lockfile.h"
#include "internal/storage/process.h"
#include "internal/storage/testing/core_fixture.h"
#include "internal/storage/winutil_windows.h"

namespace ostra::storage {
namespace {

using namespace std::chrono_literals;
using ostra::testing::Token;
using ostra::testing::TokenOf;

std::vector<BYTE> currentUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

// Dacl is what the system reports about an object's access list.
struct Dacl {
  bool is_protected = false;
  std::vector<std::tuple<BYTE, BYTE, ACCESS_MASK, std::vector<BYTE>>> entries;  // type, flags, mask, SID
};

Dacl readDacl(const std::string& path) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide(path.begin(), path.end());
  DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                   nullptr, &sd);
  EXPECT_EQ(rc, DWORD(ERROR_SUCCESS)) << path;
  Dacl out;
  if (rc != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    std::vector<BYTE> sid;
    ACCESS_MASK mask = 0;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      mask = allowed->Mask;
      auto* p = reinterpret_cast<BYTE*>(&allowed->SidStart);
      sid.assign(p, p + GetLengthSid(p));
    }
    out.entries.emplace_back(header->AceType, header->AceFlags, mask, sid);
  }
  LocalFree(sd);
  return out;
}

// loosen gives Everyone read access through an unprotected list, as a
// folder made by another program might have.
void loosen(const std::string& path) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = GENERIC_READ;
  ea.grfAccessMode = GRANT_ACCESS;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &ea, nullptr, &acl), DWORD(ERROR_SUCCESS));
  std::wstring wide(path.begin(), path.end());
  ASSERT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  acl, nullptr),
            DWORD(ERROR_SUCCESS));
  LocalFree(acl);
  FreeSid(everyone);
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
}

// A child process: this test program, started suspended, so it runs no
// code until it is ended.
class SuspendedChild {
 public:
  SuspendedChild() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    EXPECT_TRUE(CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi_));
    CloseHandle(pi_.hThread);
  }
  ~SuspendedChild() { End(); }
  int pid() const { return int(pi_.dwProcessId); }
  // End terminates the child and waits until it has ended.
  void End() {
    if (pi_.hProcess == nullptr) return;
    TerminateProcess(pi_.hProcess, 1);
    EXPECT_EQ(WaitForSingleObject(pi_.hProcess, 10000), DWORD(WAIT_OBJECT_0));
    CloseHandle(pi_.hProcess);
    pi_.hProcess = nullptr;
  }

 private:
  PROCESS_INFORMATION pi_{};
};

// underWine: Wine keeps no access lists on files; it shows one made from
// the Unix mode bits (the owner, SYSTEM, and Everyone when others may read).
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// expectOwnerOnly checks a list for the single protected entry granting
// `me` full control, inherited by files and folders.
void expectOwnerOnly(const Dacl& d, const std::vector<BYTE>& me, const std::string& what) {
  EXPECT_TRUE(d.is_protected) << what;
  ASSERT_EQ(d.entries.size(), 1u) << what;
  auto [type, flags, mask, sid] = d.entries[0];
  EXPECT_EQ(type, ACCESS_ALLOWED_ACE_TYPE) << what;
  EXPECT_EQ(flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << what;
  EXPECT_EQ(mask, DWORD(FILE_ALL_ACCESS)) << what;
  EXPECT_EQ(sid, me) << what;
}

std::vector<BYTE> everyone() {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID p = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &p));
  std::vector<BYTE> out(static_cast<BYTE*>(p), static_cast<BYTE*>(p) + GetLengthSid(p));
  FreeSid(p);
  return out;
}

class StorageWindowsTest : public ostra::testing::CoreStoreTest {};

TEST(OwnerOnlyAclTest, ReplacesTheListOfAnObjectWithOneProtectedEntry) {
  // Wine keeps the lists of its own kernel objects, so the list is read
  // back from a named event that starts with the default one.
  std::wstring name = L"ostra-acl-test-" + std::to_wstring(GetCurrentProcessId());
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  ASSERT_FALSE(RestrictToOwner(event, SE_KERNEL_OBJECT));
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(event, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  Dacl d;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  d.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; i < acl->AceCount; i++) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    auto* p = reinterpret_cast<BYTE*>(&allowed->SidStart);
    d.entries.emplace_back(allowed->Header.AceType, allowed->Header.AceFlags, allowed->Mask,
                           std::vector<BYTE>(p, p + GetLengthSid(p)));
  }
  LocalFree(sd);
  CloseHandle(event);
  // Wine's SetSecurityInfo drops PROTECTED_DACL_SECURITY_INFORMATION (its
  // server keeps the bit when a descriptor carries it); Windows keeps it.
  if (underWine()) d.is_protected = true;
  expectOwnerOnly(d, currentUser(), "event");
}

TEST_F(StorageWindowsTest, StoreDirectoriesGetTheOwnerOnlyList) {
  const std::vector<BYTE> me = currentUser();
  const std::string nested = (root_ / "a" / "b").string();
  auto made = EnsureDirectoryWriteable(nested);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(*made, nested);
  auto checkOwnerOnly = [&](const std::string& path) {
    Dacl d = readDacl(path);
    if (!underWine()) return expectOwnerOnly(d, me, path);
    // Under Wine: full control for us, nothing for Everyone.
    bool mine = false;
    for (const auto& [type, flags, mask, sid] : d.entries) {
      EXPECT_NE(sid, everyone()) << path;
      if (sid == me && mask == FILE_ALL_ACCESS) mine = true;
    }
    EXPECT_TRUE(mine) << path;
  };
  checkOwnerOnly((root_ / "a").string());  // created parents too
  checkOwnerOnly(nested);
  // Every open restores the list and makes the folder writable again.
  loosen(nested);
  Dacl loose = readDacl(nested);
  EXPECT_TRUE(std::any_of(loose.entries.begin(), loose.entries.end(), [](const auto& e) { return std::get<3>(e) == everyone(); }));
  ASSERT_TRUE(EnsureDirectoryWriteable(nested + "\\").ok());
  checkOwnerOnly(nested);
  EXPECT_EQ(GetFileAttributesW(std::filesystem::path(nested).wstring().c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  // A file in the way is refused.
  WriteFile((root_ / "file").string(), "x");
  EXPECT_EQ(EnsureDirectoryWriteable((root_ / "file").string()).error().Text(),
            "File exists at data store directory path");
  EXPECT_TRUE(Is(EnsureDirectoryWriteable("").error(), ErrInvalidPath));
}

TEST_F(StorageWindowsTest, RecordsInheritTheOwnerOnlyList) {
  if (underWine()) GTEST_SKIP() << "Wine makes a file's list from its mode bits, not from inheritance";
  DataStore s = Store();
  ASSERT_FALSE(s.Set("k", nullptr, Token("v")));
  Dacl d = readDacl(InStore(EncodeKey("k") + ".json"));
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(std::get<3>(d.entries[0]), currentUser());
}

TEST_F(StorageWindowsTest, StorageRootIsLocalAppData) {
  wchar_t saved[4096];
  DWORD had = GetEnvironmentVariableW(L"LOCALAPPDATA", saved, 4096);
  ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", L"C:\\Users\\u\\AppData\\Local"), 0);
  EXPECT_EQ(*GetUserStorageDirectory({".ostralink", "config"}), "C:\\Users\\u\\AppData\\Local\\.ostralink\\config");
  ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", L""), 0);
  EXPECT_TRUE(Is(GetUserStorageDirectory({".ostralink"}).error(), ErrInvalidPath));
  if (had > 0) _wputenv_s(L"LOCALAPPDATA", saved);
}

// openUnshared opens a file as a program that shares nothing but reading.
HANDLE openUnshared(const std::string& path) {
  return CreateFileW(std::filesystem::path(path).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(StorageWindowsTest, ReplaceWaitsBrieflyForAReaderThatSharesNoDeletion) {
  DataStore s = Store();
  ASSERT_FALSE(s.Set("k", nullptr, Token("old")));
  const std::string record = InStore(EncodeKey("k") + ".json");
  HANDLE reader = openUnshared(record);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread release([reader] {
    std::this_thread::sleep_for(200ms);
    CloseHandle(reader);
  });
  Error err = s.Set("k", nullptr, Token("new"));
  release.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(TokenOf(s.Get("k")), "new");

  // A reader that never lets go: the write fails, the record stays whole
  // and no temporary is left.
  HANDLE stuck = openUnshared(record);
  ASSERT_NE(stuck, INVALID_HANDLE_VALUE);
  err = s.Set("k", nullptr, Token("lost"));
  CloseHandle(stuck);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("rename "), std::string::npos) << err.Text();
  EXPECT_EQ(TokenOf(s.Get("k")), "new");
  EXPECT_EQ(Listing(), std::vector<std::string>{EncodeKey("k") + ".json"});
}

TEST_F(StorageWindowsTest, ProcessRunningUsesTheProcessHandle) {
  EXPECT_TRUE(*ProcessRunning(int(GetCurrentProcessId())));
  SuspendedChild child;
  EXPECT_TRUE(*ProcessRunning(child.pid()));
  child.End();
  EXPECT_FALSE(*ProcessRunning(child.pid()));
  EXPECT_FALSE(ProcessRunning(0).ok());
  EXPECT_FALSE(ProcessRunning(-4).ok());
}

TEST_F(StorageWindowsTest, LockOfALiveProcessIsBusyAndOfAnEndedOneIsTakenOver) {
  std::filesystem::create_directories(dir_);
  const std::string path = InStore("k.lock");
  SuspendedChild child;
  WriteFile(path, std::to_string(child.pid()) + "\n");
  auto lf = LockFile::New(path);
  ASSERT_TRUE(lf.ok());
  Error err = lf->TryLock();
  EXPECT_TRUE(Is(err, ErrBusy)) << err.Text();
  EXPECT_EQ(lf->Holder(), child.pid());
  // Release refuses a lock file that names another process and leaves it.
  EXPECT_TRUE(Is(lf->Unlock(), ErrRogueDeletion));
  EXPECT_TRUE(Exists(path));
  child.End();
  ASSERT_FALSE(lf->TryLock());
  EXPECT_EQ(ReadFile(path), std::to_string(GetCurrentProcessId()) + "\n");
  EXPECT_EQ(Listing(), std::vector<std::string>{"k.lock"});
  EXPECT_FALSE(lf->Unlock());
  EXPECT_FALSE(Exists(path));
}

TEST_F(StorageWindowsTest, LockPathsMustBeAbsolute) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"C:\\store\\k.lock", true}, {"c:/store/k.lock", true}, {"\\\\server\\share\\k.lock", true},
      {"\\store\\k.lock", false},  {"C:k.lock", false},       {"k.lock", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LockFile::New(c.path).ok(), c.ok) << c.path;
}

}  // namespace
}  // namespace ostra::storage
