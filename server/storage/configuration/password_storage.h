// `PasswordStorage`: one password per user, the user named by the numeric
// identifier of its node id. Logins ask CheckPassword; the change-password
// service calls SetPassword. Every call runs on the io thread; no
// implementation takes a lock.

#ifndef SERVER_STORAGE_CONFIGURATION_PASSWORD_STORAGE_H_
#define SERVER_STORAGE_CONFIGURATION_PASSWORD_STORAGE_H_

#include <cstdint>
#include <vector>

#include "base/strings/string16.h"

class PasswordStorage {
 public:
  virtual ~PasswordStorage() = default;

  // Stores the password for the user, replacing any earlier one. Throws
  // std::runtime_error when it cannot be stored; the stored passwords are
  // then unchanged.
  virtual void SetPassword(uint32_t user_key,
                           const base::string16& password) = 0;

  // True when no password is stored for the user, else whether the given
  // one matches.
  virtual bool CheckPassword(uint32_t user_key,
                             const base::string16& password) const = 0;

  // Whether a password is stored for the user (an empty one counts).
  virtual bool HasPassword(uint32_t user_key) const = 0;

  // The users for which a password is stored, in order.
  virtual std::vector<uint32_t> StoredUserKeys() const { return {}; }
};

#endif  // SERVER_STORAGE_CONFIGURATION_PASSWORD_STORAGE_H_
