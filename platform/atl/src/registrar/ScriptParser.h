// Reads a registrar script into its tree, with the replacements (%MODULE% ...) put in, or says
// where it is wrong. Nothing is registered from a script that does not parse as a whole.
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {7B54EB27-CF67-4B94-8115-D2A1AC89CCA2} = s 'Example'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//           }
//       }
//   }
//
// Roots: HKCR, HKCU, HKLM (or HKEY_CLASSES_ROOT ...). A key: [NoRemove|ForceRemove] name
// [= value] [{ entries }]; "Delete name" removes a key; "val name = value" sets a value. A value
// is s 'text' (REG_SZ) or d 'number' (REG_DWORD, decimal or 0x hex). Names with spaces are
// quoted, '' standing for one quote. Keywords are matched without regard to case.
// Replacements are put into names and values after the script is split into words, so what
// they hold (a path with a quote or a brace in it) cannot change the script's structure; %%
// stands for one percent sign.
#pragma once

#include "Script.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace atl::registrar {

// Name (matched without regard to case) and the text that replaces %Name%.
using Replacements = std::vector<std::pair<std::u16string, std::u16string>>;

struct ParseError {
    int line;
    std::u16string message;
};

std::variant<Script, ParseError> ParseScript(std::u16string_view text, const Replacements &replacements);

} // namespace atl::registrar
