#include "common/win/owner_only.h"

#include <cstdint>
#include <vector>

#include "common/win/wide.h"

namespace vesk::win {

namespace {

struct OwnerOnly {
    std::vector<std::uint8_t> user;  // the token's TOKEN_USER, which holds the SID the ACE points at
    std::vector<std::uint8_t> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    bool ready = false;
};

// Built once: the process's user does not change while it runs.
const OwnerOnly& owner_only() {
    static const OwnerOnly built = [] {
        OwnerOnly o;
        HANDLE raw = nullptr;
        if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw) == 0) {
            return o;
        }
        const UniqueHandle token(raw);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        o.user.resize(size);
        if (size == 0 || ::GetTokenInformation(token.get(), TokenUser, o.user.data(), size, &size) == 0) {
            return o;
        }
        PSID sid = reinterpret_cast<TOKEN_USER*>(o.user.data())->User.Sid;
        o.acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
        auto* acl = reinterpret_cast<ACL*>(o.acl.data());
        if (::InitializeAcl(acl, static_cast<DWORD>(o.acl.size()), ACL_REVISION) == 0 ||
            ::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                    GENERIC_ALL, sid) == 0 ||
            ::InitializeSecurityDescriptor(&o.descriptor, SECURITY_DESCRIPTOR_REVISION) == 0 ||
            ::SetSecurityDescriptorDacl(&o.descriptor, TRUE, acl, FALSE) == 0 ||
            ::SetSecurityDescriptorControl(&o.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) == 0) {
            return o;
        }
        o.attributes.nLength = sizeof o.attributes;
        o.attributes.lpSecurityDescriptor = &o.descriptor;
        o.attributes.bInheritHandle = FALSE;
        o.ready = true;
        return o;
    }();
    return built;
}

}  // namespace

const SECURITY_ATTRIBUTES* owner_only_attributes() {
    const auto& o = owner_only();
    return o.ready ? &o.attributes : nullptr;
}

std::expected<void, std::error_code> make_owner_only(HANDLE handle) {
    const auto& o = owner_only();
    if (!o.ready) {
        return std::unexpected(error_from(ERROR_INVALID_SECURITY_DESCR));
    }
    // The descriptor as it is (protected, so nothing of the parent's is merged in), without the inheritance
    // work SetSecurityInfo does: Wine's version of that opens the file to others again.
    if (::SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION,
                                  const_cast<SECURITY_DESCRIPTOR*>(&o.descriptor)) == 0) {
        return std::unexpected(last_error());
    }
    return {};
}

}  // namespace vesk::win
