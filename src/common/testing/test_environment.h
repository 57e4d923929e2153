#pragma once
// Tests' changes to the process environment, the same on every system (Windows' C
// runtime has neither setenv nor unsetenv). For tests only.

#include <cstdlib>
#include <string>

namespace picserver {

inline void SetTestEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void UnsetTestEnvironment(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable there
#else
  ::unsetenv(name);
#endif
}

}  // namespace picserver
