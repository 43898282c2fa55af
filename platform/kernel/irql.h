// Interrupt request levels, per thread. Spin locks and completion routines
// raise a thread to DISPATCH_LEVEL; the verifier refuses to block there.
#pragma once

#include "platform/core/types.h"

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL KeGetCurrentIrql();
// Raising to a lower level, or lowering to a higher one, is a verifier finding.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

namespace km {

const char* irqlName(KIRQL irql);

}  // namespace km
