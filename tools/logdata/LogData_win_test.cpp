// The secret key file's access list on Windows: protected (nothing inherited), one entry, the
// user who ran keygen.

#include "LogData.h"

#include "support/TempDir.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>

namespace velmora::logdata {
namespace {

class SecretFileWin : public velmora::testing::TempDir {};

TEST_F(SecretFileWin, OnlyTheOwnerHasAccess) {
    std::string error;
    ASSERT_TRUE(create_secret_file(utf8("owner.key"), "00\n", error)) << error;
    EXPECT_FALSE(create_secret_file(utf8("owner.key"), "11\n", error));
    EXPECT_EQ(read_file(dir() / "owner.key"), "00\n");
    // Wine derives a file's access list from its Unix mode and does not keep the one given at
    // creation, so the check below means something on Windows only.
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "running under Wine, which does not keep file access lists";
    }

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring path = (dir() / "owner.key").wstring();
    ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    std::unique_ptr<void, decltype(&::LocalFree)> owned(sd, &::LocalFree);
    ASSERT_NE(dacl, nullptr);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);

    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> user(new unsigned char[size]);
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.get(), size, &size));
    ::CloseHandle(token);
    EXPECT_TRUE(
        ::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid));
}

}  // namespace
}  // namespace velmora::logdata
