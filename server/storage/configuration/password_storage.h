// `PasswordStorage`: one password per user, the user named by its whole
// node id (a configured user and a built-in one may share a number). Logins
// ask CheckPassword; the change-password service calls SetPassword. Every
// call runs on the io thread; no implementation takes a lock.

#ifndef SERVER_STORAGE_CONFIGURATION_PASSWORD_STORAGE_H_
#define SERVER_STORAGE_CONFIGURATION_PASSWORD_STORAGE_H_

#include <vector>

#include "base/strings/string16.h"
#include "core/node_id.h"

class PasswordStorage {
 public:
  virtual ~PasswordStorage() = default;

  // Stores the password for the user, replacing any earlier one. Throws
  // std::runtime_error when it cannot be stored (a user id that is not
  // numeric among the reasons); the stored passwords are then unchanged.
  virtual void SetPassword(const scada::NodeId& user_id,
                           const base::string16& password) = 0;

  // True when no password is stored for the user, else whether the given
  // one matches.
  virtual bool CheckPassword(const scada::NodeId& user_id,
                             const base::string16& password) const = 0;

  // Whether a password is stored for the user (an empty one counts).
  virtual bool HasPassword(const scada::NodeId& user_id) const = 0;

  // The users for which a password is stored, in order.
  virtual std::vector<scada::NodeId> StoredUserIds() const { return {}; }

  // Whether the passwords were read from a store that named users by the
  // number of their id alone: its record of a built-in user's number went
  // to the built-in user, and a configured user of that number has none.
  virtual bool ReadNumbersOnly() const { return false; }

  // Stores for `to` the password stored for `from`, as SetPassword does;
  // nothing when `from` has none. Throws as SetPassword.
  virtual void CopyPassword(const scada::NodeId& from,
                            const scada::NodeId& to) {}

  // Forgets the passwords stored for the users (a user deleted, or one that
  // no longer exists), in one write; nothing when none is stored. Throws as
  // SetPassword, and then every password stays.
  virtual void RemovePasswords(const std::vector<scada::NodeId>& user_ids) {}
};

#endif  // SERVER_STORAGE_CONFIGURATION_PASSWORD_STORAGE_H_
