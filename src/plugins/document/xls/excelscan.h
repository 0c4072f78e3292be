// Number text of the legacy spreadsheet plugin (the conversion itself runs in
// the contained converter process).
#pragma once

#include "convhelper/xlsconvert.h"
