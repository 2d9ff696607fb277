#pragma once
// The application's sandboxed directories. Everything the libraries keep on
// disk lives under the home directory:
//
//   <home>/Library              libraryDirectory()
//   <home>/Library/Caches       cachesDirectory()
//   <home>/Library/Preferences  preferencesDirectory()
//   <home>/Documents            documentsDirectory()
//   <home>/tmp                  temporaryDirectory()
//
// The home is, in order of precedence: the host's setting
// (setHomeDirectory), the environment variable ORSALO_HOME, or
// $XDG_DATA_HOME/orsalo/<application name> (else
// $HOME/.local/share/orsalo/<application name>).
//
// Every getter creates its directory, parents included, when missing (mode
// 0700 for the ones it creates) and returns the path without a trailing slash.
// A directory that cannot be created is reported through the diagnostic hook;
// the path is returned all the same. All functions are thread-safe.

#include <string>

namespace platform {

/// Sets the home directory (the host's setting); an empty path clears it.
void setHomeDirectory(std::string path);
/// The host's setting alone: empty when the host set none.
std::string hostHomeDirectory();

/// The home directory in force (see above).
std::string homeDirectory();

/// Sets the application name used in the default home; empty restores the
/// default. A '/' in the name becomes '_'.
void setApplicationName(std::string name);
/// The name set, else the executable's file name, else "app".
std::string applicationName();

std::string libraryDirectory();
std::string cachesDirectory();
std::string preferencesDirectory();
std::string documentsDirectory();
std::string temporaryDirectory();

/// Clears the host's home setting and the application name.
void resetForTesting();

}  // namespace platform
