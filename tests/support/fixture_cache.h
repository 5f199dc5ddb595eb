// Fixtures too costly to make in every test process (ctest runs each test in a
// process of its own): made once per build tree into a folder of the build, then
// copied from there by each process that needs one.
#pragma once

#include <functional>
#include <string>

// The path of the cached fixture for recipe, made by make(path) when no process has
// made it yet; "" when make fails. recipe is everything the contents depend on (the
// script that makes them, sizes, texts written into them): another recipe names
// another file, and the fixture name's files of other recipes are removed. make
// writes at a temporary path that is renamed into place when it returns true, so a
// reader sees the whole file or none; processes that ask at once wait for the one
// making it. The fixture is left read-only.
std::string CachedFixture(const std::string& name, const std::string& recipe,
                          const std::function<bool(const std::string& path)>& make);

// A writable copy of a cached fixture at to (holes kept as holes). False on failure.
bool CopyFixture(const std::string& fixture, const std::string& to);

// True when the two files hold the same bytes.
bool SameFileBytes(const std::string& a, const std::string& b);
