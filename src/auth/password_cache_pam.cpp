// PAM verification: one fresh handle per check, authentication then account management, with a
// conversation that answers every prompt with the password.
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include "auth/password_cache.h"
#include "runtime/options.h"

namespace {

struct PamPair {
    const std::string* user;
    const std::string* password;
};

/// Answers every message, whatever its style, with a copy of the password. PAM frees the
/// answers with free(), so they are allocated with the C allocator.
int auth_pam_talker(int count, const pam_message** messages, pam_response** responses, void* data) {
    (void)messages;
    if (count <= 0 || data == nullptr) return PAM_CONV_ERR;
    const auto* pair = static_cast<const PamPair*>(data);
    auto* answers =
        static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (answers == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        answers[i].resp = strdup(pair->password->c_str());
        answers[i].resp_retcode = 0;
        if (answers[i].resp == nullptr) {
            for (int j = 0; j < i; ++j) free(answers[j].resp);
            free(answers);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

/// Ends the PAM transaction when it goes out of scope.
class PamHandle {
public:
    PamHandle() = default;
    ~PamHandle() {
        if (handle_ != nullptr) pam_end(handle_, 0);
    }
    PamHandle(const PamHandle&) = delete;
    PamHandle& operator=(const PamHandle&) = delete;
    pam_handle_t** out() { return &handle_; }
    pam_handle_t* get() const { return handle_; }

private:
    pam_handle_t* handle_ = nullptr;
};

}  // namespace

int auth_pam(const std::string& user, const std::string& password) {
    PamPair pair{&user, &password};
    const pam_conv conversation{auth_pam_talker, &pair};
    PamHandle handle;
    int code = pam_start(options().pamfile.c_str(), user.c_str(), &conversation, handle.out());
    if (code != PAM_SUCCESS) return code;
    code = pam_authenticate(handle.get(), PAM_SILENT);
    if (code != PAM_SUCCESS) return code;
    return pam_acct_mgmt(handle.get(), PAM_SILENT);
}
