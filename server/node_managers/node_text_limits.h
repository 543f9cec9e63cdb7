// The longest texts a client may store through node management (CreateNode,
// ModifyNodes), Write or ChangePassword, at any door: each is kept in the
// address space, in the configuration database and in every answer that
// carries the node, so one unbounded text costs memory, disk and time to
// every client after it. Past a limit the operation is refused with
// Bad_TooLongString and nothing is stored.
//
// Counted in characters as the server keeps them: bytes of a name or a text
// in the server's code page, UTF-16 units of a localized text, bytes of a
// byte string or of a node id's string or bytes. A door that receives UTF-8
// checks its bytes against the same figures first (never fewer than the
// characters they make), before anything is converted.
//
// Plain functions, any thread.

#ifndef SERVER_NODE_MANAGERS_NODE_TEXT_LIMITS_H_
#define SERVER_NODE_MANAGERS_NODE_TEXT_LIMITS_H_

#include <cstddef>

#include "core/node_attributes.h"
#include "core/node_id.h"
#include "core/variant.h"

namespace node_text_limits {

// A display or browse name, and a node id's string or bytes: the names of
// a plant are tens of characters; 1 KiB is generous.
inline constexpr size_t kMaxName = 1024;
// A value set as an attribute or a property (a formula, a description, a
// device's address list), all texts of an array together: such texts are a
// few KB; 64 KiB leaves room and keeps a node's row and answers small.
inline constexpr size_t kMaxText = 64 * 1024;
// A password, current or new: the password file keeps at most 255
// characters (code page 1251), so a longer one can neither be stored nor
// match, and is refused before it is checked or counted as a guess.
inline constexpr size_t kMaxPassword = 255;

// The characters of a node id's string or bytes; 0 for a number.
size_t IdSize(const scada::NodeId& id);
// The characters of the texts a value holds (strings, names, localized
// texts, byte strings and node ids, those of an array summed); 0 for a
// number.
size_t TextSize(const scada::Variant& value);

// Whether the names, the data type and the value of `attributes` fit.
bool AttributesFit(const scada::NodeAttributes& attributes);

}  // namespace node_text_limits

#endif  // SERVER_NODE_MANAGERS_NODE_TEXT_LIMITS_H_
