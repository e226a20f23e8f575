#pragma once
// Preprocessor iteration for the automation table: a macro applied to each element of a list of
// parenthesised pairs, e.g. KEZ_PP_FOR_EACH(F, (S, Name), (I, Port)) gives `F(S, Name) F(I, Port)`.
// Lists hold at most a few dozen elements; the expansion depth covers 256.

#define KEZ_PP_PARENS ()
#define KEZ_PP_EXPAND(...) KEZ_PP_EXPAND4(KEZ_PP_EXPAND4(KEZ_PP_EXPAND4(KEZ_PP_EXPAND4(__VA_ARGS__))))
#define KEZ_PP_EXPAND4(...) KEZ_PP_EXPAND3(KEZ_PP_EXPAND3(KEZ_PP_EXPAND3(KEZ_PP_EXPAND3(__VA_ARGS__))))
#define KEZ_PP_EXPAND3(...) KEZ_PP_EXPAND2(KEZ_PP_EXPAND2(KEZ_PP_EXPAND2(KEZ_PP_EXPAND2(__VA_ARGS__))))
#define KEZ_PP_EXPAND2(...) KEZ_PP_EXPAND1(KEZ_PP_EXPAND1(KEZ_PP_EXPAND1(KEZ_PP_EXPAND1(__VA_ARGS__))))
#define KEZ_PP_EXPAND1(...) __VA_ARGS__

// `F pair` for each pair, nothing between them.
#define KEZ_PP_FOR_EACH(F, ...) __VA_OPT__(KEZ_PP_EXPAND(KEZ_PP_FE_STEP(F, __VA_ARGS__)))
#define KEZ_PP_FE_STEP(F, first, ...) F first __VA_OPT__(KEZ_PP_FE_AGAIN KEZ_PP_PARENS(F, __VA_ARGS__))
#define KEZ_PP_FE_AGAIN() KEZ_PP_FE_STEP

// `F pair` for each pair, separated by commas.
#define KEZ_PP_FOR_EACH_COMMA(F, ...) __VA_OPT__(KEZ_PP_EXPAND(KEZ_PP_FEC_STEP(F, __VA_ARGS__)))
#define KEZ_PP_FEC_STEP(F, first, ...) F first __VA_OPT__(, KEZ_PP_FEC_AGAIN KEZ_PP_PARENS(F, __VA_ARGS__))
#define KEZ_PP_FEC_AGAIN() KEZ_PP_FEC_STEP

// Everything after the first element: KEZ_PP_TAIL(_ , a, b) gives `a, b`, and KEZ_PP_TAIL(_) nothing.
#define KEZ_PP_TAIL(...) KEZ_PP_TAIL_I(__VA_ARGS__)
#define KEZ_PP_TAIL_I(first, ...) __VA_ARGS__
