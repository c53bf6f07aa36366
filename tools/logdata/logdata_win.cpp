/*
 * Creates, deletes and inspects a secret file through the Win32 API, and sets up UTF-8 arguments
 * and binary streams for the program. Paths enter as UTF-8 and are widened just before each system
 * call; system text comes back through to_utf8. Creation first builds an access list for the
 * current user and hands it to the call that makes the file, while the exposure check reads a
 * file's list back and looks for other readers. The functions keep no state between calls and
 * report failure by a false or empty result.
 */
#include "LogData.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <string>

#include "velmora/filesystem/utf.h"

namespace velmora::logdata {
namespace {

// Text from the system is shown with U+FFFD for a lone surrogate, as Windows' own converter
// writes it; the names handed back to the system are the UTF-8 that came from it.
std::wstring to_wide(const std::string& text) { return filesystem::utf8_to_wide_lenient(text); }
std::string to_utf8(const wchar_t* text) { return filesystem::wide_to_utf8_replacing(text); }

// The system allocates the buffer, which stays null when it has no text for the code; the number
// is then shown, so 9999 without a text gives "system error 9999".
std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? to_utf8(buffer) : "system error " + std::to_string(code);
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    // System messages usually end in a line break, which would split the caller's error line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Frees descriptors that the security functions allocate with LocalAlloc; delete or free would not
// match.
struct LocalDeleter {
    void operator()(void* p) const { ::LocalFree(p); }
};

// A protected DACL with one entry: full access for the user running the tool.
bool owner_only_descriptor(std::unique_ptr<void, LocalDeleter>& descriptor, DWORD& failure) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        failure = ::GetLastError();
        return false;
    }
    // The first call only asks for the size, as a user SID varies in length; the second fills a
    // buffer of that size.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> user(new unsigned char[size]);
    const bool got = ::GetTokenInformation(token, TokenUser, user.get(), size, &size) != 0;
    // Read before CloseHandle, which may change the last error. The value matters only when got is
    // false.
    failure = ::GetLastError();
    ::CloseHandle(token);
    if (!got) {
        return false;
    }
    wchar_t* sid_text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid, &sid_text)) {
        failure = ::GetLastError();
        return false;
    }
    // D:P is a list that takes nothing from the parent folder, and A;;FA allows full file access.
    // For SID S-1-5-21-1-2-3-1001 the text is D:P(A;;FA;;;S-1-5-21-1-2-3-1001).
    const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid_text + L")";
    ::LocalFree(sid_text);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        failure = ::GetLastError();
        return false;
    }
    descriptor.reset(sd);
    return true;
}

// The account name of sid ("DOMAIN\\name"), else its S-1-... text.
std::string account_name(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        const std::string d = to_utf8(domain);
        // Some accounts, such as Everyone, have no domain and are shown without a leading
        // backslash.
        return d.empty() ? to_utf8(name) : d + "\\" + to_utf8(name);
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) {
        return "an unknown account";
    }
    std::string result = to_utf8(text);
    ::LocalFree(text);
    return result;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
    unsigned char buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    return ::CreateWellKnownSid(type, nullptr, buffer, &size) && ::EqualSid(sid, buffer);
}

}  // namespace

bool create_secret_file(const std::string& path, std::string_view content, std::string& error) {
    std::unique_ptr<void, LocalDeleter> descriptor;
    DWORD failure = 0;
    if (!owner_only_descriptor(descriptor, failure)) {
        error = "cannot make an owner-only access list: " + system_message(failure);
        return false;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    // Only a pointer is stored, so descriptor has to outlive the CreateFileW call.
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;
    const std::wstring wide = to_wide(path);
    // CREATE_NEW leaves an existing file untouched, and the access list applies from the moment
    // the file exists. Share mode 0 keeps other opens out while the key is written.
    HANDLE file =
        ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        error = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? "the file exists; refusing to overwrite it"
                                                                          : system_message(code);
        return false;
    }
    DWORD written = 0;
    bool ok = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
              written == content.size() && ::FlushFileBuffers(file);
    if (!ok) {
        error = system_message(::GetLastError());
    }
    ::CloseHandle(file);
    // Deletion has to follow CloseHandle, because the handle shares nothing. It keeps a partly
    // written key from staying behind.
    if (!ok) {
        ::DeleteFileW(wide.c_str());
    }
    return ok;
}

bool remove_secret_file(const std::string& path, std::string& error) {
    if (!::DeleteFileW(to_wide(path).c_str())) {
        error = system_message(::GetLastError());
        return false;
    }
    return true;
}

// True means another account can read the file, and who names the first one found. False also
// covers a file whose security information can't be read.
bool secret_file_exposed(const std::string& path, std::string& who) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(to_wide(path).c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
                                &sd) != ERROR_SUCCESS) {
        return false;
    }
    // owner and dacl point into sd, so it is held until the function returns.
    const std::unique_ptr<void, LocalDeleter> owned(sd);
    // A null list grants everyone full access, whereas an empty one grants nothing and falls
    // through the loop to false.
    if (dacl == nullptr) {
        who = "Everyone (the file has no access list)";
        return true;
    }
    // Entries that let an account read the data. The owner, SYSTEM and Administrators (who can
    // read every file anyway) are not others.
    constexpr DWORD read_rights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) {
            continue;
        }
        const auto* header = static_cast<ACE_HEADER*>(entry);
        // Inherit-only entries apply to children, not to this object. The type check must come
        // before the cast below, since other entry types can have another layout.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
        // A write-only mask such as 0x120116 lacks FILE_READ_DATA (0x1) and is passed over;
        // 0x120089 has it and counts.
        if ((allowed->Mask & read_rights) == 0 || (owner != nullptr && ::EqualSid(sid, owner)) ||
            is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid)) {
            continue;
        }
        who = account_name(sid);
        return true;
    }
    return false;
}

// The narrow argv is in the process code page and may have lost characters, so the wide command
// line is parsed again. Index 0 is the program name: "tool a b" gives a and b.
std::vector<std::string> utf8_arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return args;
    }
    for (int i = 1; i < count; ++i) {
        args.push_back(to_utf8(wide[i]));
    }
    ::LocalFree(wide);
    return args;
}

// Text mode would write "\n" as "\r\n" and treat byte 0x1A as the end of input. The switch has to
// come before any data passes through the streams.
void prepare_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace velmora::logdata
