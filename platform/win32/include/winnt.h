// Language identifiers: a primary language in the low 10 bits, a sublanguage above it. Resources
// carry one; a resource script names it in its LANGUAGE statements.
#pragma once

#include <basetsd.h>

// The resource compiler's expressions know no casts.
#ifdef RC_INVOKED
#define MAKELANGID(p, s) (((s) << 10) | (p))
#else
#define MAKELANGID(p, s) ((WORD)((((WORD)(s)) << 10) | (WORD)(p)))
#define PRIMARYLANGID(lgid) ((WORD)((WORD)(lgid)&0x3ff))
#define SUBLANGID(lgid) ((WORD)((WORD)(lgid) >> 10))
#endif

#define LANG_NEUTRAL 0x00
#define LANG_INVARIANT 0x7f
#define LANG_ENGLISH 0x09
#define LANG_FRENCH 0x0c
#define LANG_GERMAN 0x07
#define LANG_JAPANESE 0x11

#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_ENGLISH_US 0x01
#define SUBLANG_ENGLISH_UK 0x02
#define SUBLANG_FRENCH 0x01
#define SUBLANG_GERMAN 0x01
#define SUBLANG_JAPANESE_JAPAN 0x01

// A resource script sees the constants only.
#ifndef RC_INVOKED
typedef WORD LANGID;
#endif // RC_INVOKED
