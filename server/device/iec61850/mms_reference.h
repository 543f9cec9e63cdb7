// The two text forms of IEC 61850 addresses and the conversions between them.
// The server keeps every address in MMS form ("LD1/GGIO1$ST$Ind1$stVal"),
// which is also the path of the browsable model's nested node ids; the client
// library takes the object-reference form ("LD1/GGIO1.Ind1.stVal[ST]") for
// reads, controls and data sets. Pure functions, any thread.

#ifndef SERVER_DEVICE_IEC61850_MMS_REFERENCE_H_
#define SERVER_DEVICE_IEC61850_MMS_REFERENCE_H_

#include <string>
#include <string_view>

#include "mms/mms_types.h"

namespace iec61850::mms {

// An address in MMS form: logical device, "/", logical node, then
// "$"-separated components, the first of them the functional constraint.
using reference = std::string;

// The functional constraint of an MMS-form reference: the component after
// the first "$", when the whole of it (up to the next "$" or the end) is a
// known two-letter constraint; IEC61850_FC_NONE otherwise. A data set named
// "STATUS" or "MXvalues" is no constraint.
FunctionalConstraint GetFunctionalConstraint(std::string_view reference);

// MMS form to object-reference form. RP and BR references keep their
// constraint as a name ("LD1/LLN0$BR$brcb01" gives "LD1/LLN0.BR.brcb01");
// other constraints move into a bracketed suffix ("LD1/GGIO1$ST$Ind1" gives
// "LD1/GGIO1.Ind1[ST]"); without one the path follows the node
// ("LD1/LLN0$DataSet1" gives "LD1/LLN0.DataSet1").
std::string ToObjectReference(std::string_view reference);

// Object-reference form to MMS form: "LD1/GGIO1.Ind1.stVal[ST]" gives
// "LD1/GGIO1$ST$Ind1$stVal". Throws std::runtime_error "Invalid functional
// constraint" when the reference has no suffix naming a known constraint.
reference FromObjectReference(std::string_view object_reference);

// Whether `text` ends with a bracketed constraint suffix: "[", two letters,
// "]" as its last four characters.
bool HasConstraintSuffix(std::string_view text);

}  // namespace iec61850::mms

#endif  // SERVER_DEVICE_IEC61850_MMS_REFERENCE_H_
