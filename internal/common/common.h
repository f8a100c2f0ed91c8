#pragma once
// Every small header of this package at once, while callers move to the
// ones they need.

#include "common/ascii.h"
#include "common/base64.h"
#include "common/fs.h"
#include "common/httptext.h"
#include "common/log.h"
#include "common/random.h"
#include "common/result.h"
#include "common/time.h"
#include "common/utf8.h"
