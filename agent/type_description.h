#pragma once
// The type description of the automation library: the text form of its type library (library,
// dual interface, event dispinterface, coclass), made from the automation table and written
// beside the class's registration record. Hosts that bind late read it for names and types.

#include <string>

namespace KezAutomation {

std::string TypeDescriptionText();

}  // namespace KezAutomation
