// The service's runtime conventions in one include.
#pragma once

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/panic.h"
#include "base/rwlock.h"
#include "base/select.h"
#include "base/signals.h"
#include "base/sprintf.h"
#include "base/stdlog.h"
#include "base/task.h"
#include "base/timer.h"
#include "base/utf8.h"
#include "base/value.h"
