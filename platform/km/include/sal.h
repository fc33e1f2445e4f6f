// Source annotations of the Windows headers. They carry no meaning for this compiler; they are kept so
// that driver code keeps its annotated declarations. Every macro expands to nothing.
#pragma once

// clang-format off
#define _In_
#define _In_opt_
#define _In_z_
#define _In_opt_z_
// The argument is dropped unevaluated, so it may name a parameter declared further on: in
// `_In_reads_(n) PCWSTR p, ULONG n` the compiler never sees the first n. Without its parentheses
// the macro is not replaced and the bare name stays in the declaration as a syntax error.
#define _In_reads_(size)
#define _In_reads_opt_(size)
#define _In_reads_bytes_(size)
#define _In_reads_bytes_opt_(size)
#define _In_range_(low, high)
#define _Out_
#define _Out_opt_
#define _Out_writes_(size)
#define _Out_writes_opt_(size)
#define _Out_writes_z_(size)
#define _Out_writes_bytes_(size)
#define _Out_writes_bytes_opt_(size)
// Needs two arguments split by one top-level comma; commas inside nested parentheses do not count,
// so `_Out_writes_to_(n, f(a, b))` still passes two.
#define _Out_writes_to_(size, count)
#define _Out_writes_bytes_to_(size, count)
#define _Out_writes_bytes_to_opt_(size, count)
#define _Out_writes_bytes_all_(size)
#define _Out_range_(low, high)
#define _Inout_
#define _Inout_opt_
#define _Inout_z_
#define _Inout_updates_(size)
#define _Inout_updates_opt_(size)
#define _Inout_updates_bytes_(size)
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
#define _Outptr_result_buffer_(size)
#define _Outptr_result_bytebuffer_(size)
#define _Deref_out_range_(low, high)
#define _Ret_maybenull_
#define _Ret_range_(low, high)
#define _Result_nullonfailure_
#define _Post_maybenull_
#define _Post_writable_byte_size_(size)
#define _Pre_satisfies_(expr)
#define _Post_satisfies_(expr)
#define _Printf_format_string_
// Leaves the field's type, size and offset as they are, so structure layouts do not depend on it.
#define _Field_size_(size)
#define _Field_size_opt_(size)
#define _Field_size_bytes_(size)
#define _Field_size_bytes_opt_(size)
#define _Field_size_part_(size, count)
#define _Field_range_(low, high)
#define _Reserved_
#define _Null_terminated_
#define _NullNull_terminated_
#define _Must_inspect_result_
#define _Check_return_
// `_Success_(return >= 0)` compiles because the keyword is only a discarded token here.
#define _Success_(expr)
#define _Return_type_success_(expr)
#define _When_(expr, annotations)
#define _Use_decl_annotations_
#define _Function_class_(name)
#define _Dispatch_type_(type)
// The expression is never evaluated, so a side effect placed in it would be lost; a trailing
// semicolon remains as an empty statement.
#define _Analysis_assume_(expr)
#define _Frees_ptr_
#define _Frees_ptr_opt_
#define _Strict_type_match_
#define _Interlocked_operand_
#define _IRQL_requires_(irql)
#define _IRQL_requires_min_(irql)
// Adds no run-time IRQL check.
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_same_
#define _IRQL_raises_(irql)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_saves_global_(kind, param)
#define _IRQL_restores_global_(kind, param)
#define _IRQL_always_function_min_(irql)
#define _IRQL_always_function_max_(irql)
#define _Requires_lock_held_(lock)
#define _Requires_lock_not_held_(lock)
// Only describes the function; the body must still take the lock itself.
#define _Acquires_lock_(lock)
#define _Releases_lock_(lock)
#define _Acquires_exclusive_lock_(lock)
#define _Releases_exclusive_lock_(lock)
#define _Guarded_by_(lock)
#define _Kernel_requires_resource_held_(resource)
#define _Kernel_float_saved_
#define _Kernel_float_restored_
#define _Kernel_clear_do_init_(yesNo)
#define __drv_aliasesMem
#define __drv_allocatesMem(kind)
#define __drv_freesMem(kind)
#define __drv_strictTypeMatch(mode)
// Annotations nested in the second argument vanish with it.
#define __drv_when(cond, annotations)
#define __drv_maxIRQL(irql)
#define __drv_requiresIRQL(irql)
// clang-format on
