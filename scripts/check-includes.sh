#!/usr/bin/env bash
# The product's code is written as it would be for Windows: each product folder includes only
# the C++ standard library, the Windows-named headers of the platform (the top of an include/
# folder under platform/, or a subfolder the system's own headers have, such as wdf/), the
# protocol headers and its own; the plug-in and the control panel also the device access
# library's public headers, which are linked into both. Anything else (the platform's internals, POSIX, the device
# host's client) fails this check with the file and line.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

product_folders=(driver devicelib asioplugin controlpanel)

standard_list="algorithm any array atomic bit bitset cassert cctype cerrno cfloat charconv chrono cinttypes
  climits clocale cmath compare complex concepts condition_variable cstdarg cstddef cstdint cstdio cstdlib
  cstring ctime cwchar cwctype deque exception expected filesystem format forward_list fstream functional
  future initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map memory
  mutex new numbers numeric optional ostream queue random ranges ratio regex scoped_allocator semaphore set
  shared_mutex source_location span sstream stack stdexcept stop_token streambuf string string_view
  system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set utility valarray
  variant vector version"
standard_headers=" $(tr -s '[:space:]' ' ' <<<"$standard_list") "

# Headers the platform offers under Windows' own names (and the ASIO interface's), not those of
# its own machinery (the device host's client, the registry store).
windows_include_folders=(platform/shared/include platform/kernel/include platform/win32/include platform/wil/include platform/asio/include
                         platform/atl/include)
declare -A windows_headers=()
for folder in "${windows_include_folders[@]}"; do
  [ -d "$folder" ] || continue
  while IFS= read -r header; do
    windows_headers["${header#"$folder"/}"]=1
  done < <(find "$folder" -name '*.h')
done
for header in protocol/include/*.h; do
  windows_headers["${header#protocol/include/}"]=1
done

failures=0
for product in "${product_folders[@]}"; do
  [ -d "$product" ] || continue
  # The product's own public headers (devicelib/include, ...) and the folder's sources.
  declare -A own_headers=()
  while IFS= read -r header; do
    own_headers["$(basename "$header")"]=1
    own_headers["${header#"$product"/include/}"]=1
  done < <(find "$product" -name '*.h')
  if [ "$product" = asioplugin ] || [ "$product" = controlpanel ]; then
    for header in devicelib/include/*.h; do
      own_headers["${header#devicelib/include/}"]=1
    done
  fi

  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1/' <<<"${rest#*:}")
    if [[ "$standard_headers" == *" $name "* ]] || [ -n "${windows_headers[$name]:-}" ] ||
       [ -n "${own_headers[$name]:-}" ]; then
      continue
    fi
    echo "$file:$line: includes <$name>, which is neither the standard library, a Windows-named header of the platform nor the product's own" >&2
    failures=$((failures + 1))
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include' "$product" --include='*.h' --include='*.cpp' --include='*.rc' || true)
  unset own_headers
done

if [ "$failures" -ne 0 ]; then
  echo "check-includes: $failures include(s) reach past the product's Windows interfaces" >&2
  exit 1
fi
echo "check-includes: the product folders include only the standard library, Windows-named headers and their own"
