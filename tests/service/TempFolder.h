// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include "../support/TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

using TempFolder = TestSupport::TempFolder;
