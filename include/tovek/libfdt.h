/*
 * The flattened device-tree library (Debian's libfdt, linked as a
 * dependency). It is built for user space and may use the FP/SIMD
 * registers, which may hold a user task's state: every call of its
 * functions below goes through call_user_library, which saves and
 * restores around it. The EFI stub calls it directly: it runs under the
 * firmware, which owns the registers, before the kernel exists.
 */
#pragma once

extern "C" {
#include <libfdt.h>
}

#ifndef TOVEK_LIBFDT_DIRECT
#include <asm/fpsimd.h>

/* fdt_bracketed<fn>::call has fn's exact parameters, so arguments convert as for fn. */
template <auto Fn>
struct fdt_bracketed;
template <typename R, typename... P, R (*Fn)(P...)>
struct fdt_bracketed<Fn> {
	static R call(P... args)
	{
		return call_user_library(Fn, args...);
	}
};

/* Every function of the library, and the header's inline ones that call it. */
#define fdt_add_mem_rsv fdt_bracketed<::fdt_add_mem_rsv>::call
#define fdt_add_reservemap_entry fdt_bracketed<::fdt_add_reservemap_entry>::call
#define fdt_add_subnode fdt_bracketed<::fdt_add_subnode>::call
#define fdt_add_subnode_namelen fdt_bracketed<::fdt_add_subnode_namelen>::call
#define fdt_address_cells fdt_bracketed<::fdt_address_cells>::call
#define fdt_appendprop fdt_bracketed<::fdt_appendprop>::call
#define fdt_appendprop_addrrange fdt_bracketed<::fdt_appendprop_addrrange>::call
#define fdt_appendprop_cell fdt_bracketed<::fdt_appendprop_cell>::call
#define fdt_appendprop_u32 fdt_bracketed<::fdt_appendprop_u32>::call
#define fdt_appendprop_u64 fdt_bracketed<::fdt_appendprop_u64>::call
#define fdt_begin_node fdt_bracketed<::fdt_begin_node>::call
#define fdt_check_full fdt_bracketed<::fdt_check_full>::call
#define fdt_check_header fdt_bracketed<::fdt_check_header>::call
#define fdt_create fdt_bracketed<::fdt_create>::call
#define fdt_create_empty_tree fdt_bracketed<::fdt_create_empty_tree>::call
#define fdt_create_with_flags fdt_bracketed<::fdt_create_with_flags>::call
#define fdt_del_mem_rsv fdt_bracketed<::fdt_del_mem_rsv>::call
#define fdt_del_node fdt_bracketed<::fdt_del_node>::call
#define fdt_delprop fdt_bracketed<::fdt_delprop>::call
#define fdt_end_node fdt_bracketed<::fdt_end_node>::call
#define fdt_find_max_phandle fdt_bracketed<::fdt_find_max_phandle>::call
#define fdt_finish fdt_bracketed<::fdt_finish>::call
#define fdt_finish_reservemap fdt_bracketed<::fdt_finish_reservemap>::call
#define fdt_first_property_offset fdt_bracketed<::fdt_first_property_offset>::call
#define fdt_first_subnode fdt_bracketed<::fdt_first_subnode>::call
#define fdt_generate_phandle fdt_bracketed<::fdt_generate_phandle>::call
#define fdt_get_alias fdt_bracketed<::fdt_get_alias>::call
#define fdt_get_alias_namelen fdt_bracketed<::fdt_get_alias_namelen>::call
#define fdt_get_max_phandle fdt_bracketed<::fdt_get_max_phandle>::call
#define fdt_get_mem_rsv fdt_bracketed<::fdt_get_mem_rsv>::call
#define fdt_get_name fdt_bracketed<::fdt_get_name>::call
#define fdt_get_path fdt_bracketed<::fdt_get_path>::call
#define fdt_get_phandle fdt_bracketed<::fdt_get_phandle>::call
#define fdt_get_property fdt_bracketed<::fdt_get_property>::call
#define fdt_get_property_by_offset fdt_bracketed<::fdt_get_property_by_offset>::call
#define fdt_get_property_namelen fdt_bracketed<::fdt_get_property_namelen>::call
#define fdt_get_property_w fdt_bracketed<::fdt_get_property_w>::call
#define fdt_get_string fdt_bracketed<::fdt_get_string>::call
#define fdt_getprop fdt_bracketed<::fdt_getprop>::call
#define fdt_getprop_by_offset fdt_bracketed<::fdt_getprop_by_offset>::call
#define fdt_getprop_namelen fdt_bracketed<::fdt_getprop_namelen>::call
#define fdt_getprop_namelen_w fdt_bracketed<::fdt_getprop_namelen_w>::call
#define fdt_getprop_w fdt_bracketed<::fdt_getprop_w>::call
#define fdt_header_size fdt_bracketed<::fdt_header_size>::call
#define fdt_header_size_ fdt_bracketed<::fdt_header_size_>::call
#define fdt_move fdt_bracketed<::fdt_move>::call
#define fdt_next_node fdt_bracketed<::fdt_next_node>::call
#define fdt_next_property_offset fdt_bracketed<::fdt_next_property_offset>::call
#define fdt_next_subnode fdt_bracketed<::fdt_next_subnode>::call
#define fdt_next_tag fdt_bracketed<::fdt_next_tag>::call
#define fdt_node_check_compatible fdt_bracketed<::fdt_node_check_compatible>::call
#define fdt_node_depth fdt_bracketed<::fdt_node_depth>::call
#define fdt_node_offset_by_compatible fdt_bracketed<::fdt_node_offset_by_compatible>::call
#define fdt_node_offset_by_phandle fdt_bracketed<::fdt_node_offset_by_phandle>::call
#define fdt_node_offset_by_prop_value fdt_bracketed<::fdt_node_offset_by_prop_value>::call
#define fdt_nop_node fdt_bracketed<::fdt_nop_node>::call
#define fdt_nop_property fdt_bracketed<::fdt_nop_property>::call
#define fdt_num_mem_rsv fdt_bracketed<::fdt_num_mem_rsv>::call
#define fdt_offset_ptr fdt_bracketed<::fdt_offset_ptr>::call
#define fdt_offset_ptr_w fdt_bracketed<::fdt_offset_ptr_w>::call
#define fdt_open_into fdt_bracketed<::fdt_open_into>::call
#define fdt_overlay_apply fdt_bracketed<::fdt_overlay_apply>::call
#define fdt_pack fdt_bracketed<::fdt_pack>::call
#define fdt_parent_offset fdt_bracketed<::fdt_parent_offset>::call
#define fdt_path_offset fdt_bracketed<::fdt_path_offset>::call
#define fdt_path_offset_namelen fdt_bracketed<::fdt_path_offset_namelen>::call
#define fdt_property fdt_bracketed<::fdt_property>::call
#define fdt_property_cell fdt_bracketed<::fdt_property_cell>::call
#define fdt_property_placeholder fdt_bracketed<::fdt_property_placeholder>::call
#define fdt_property_u32 fdt_bracketed<::fdt_property_u32>::call
#define fdt_property_u64 fdt_bracketed<::fdt_property_u64>::call
#define fdt_resize fdt_bracketed<::fdt_resize>::call
#define fdt_set_name fdt_bracketed<::fdt_set_name>::call
#define fdt_setprop fdt_bracketed<::fdt_setprop>::call
#define fdt_setprop_cell fdt_bracketed<::fdt_setprop_cell>::call
#define fdt_setprop_inplace fdt_bracketed<::fdt_setprop_inplace>::call
#define fdt_setprop_inplace_cell fdt_bracketed<::fdt_setprop_inplace_cell>::call
#define fdt_setprop_inplace_namelen_partial fdt_bracketed<::fdt_setprop_inplace_namelen_partial>::call
#define fdt_setprop_inplace_u32 fdt_bracketed<::fdt_setprop_inplace_u32>::call
#define fdt_setprop_inplace_u64 fdt_bracketed<::fdt_setprop_inplace_u64>::call
#define fdt_setprop_placeholder fdt_bracketed<::fdt_setprop_placeholder>::call
#define fdt_setprop_u32 fdt_bracketed<::fdt_setprop_u32>::call
#define fdt_setprop_u64 fdt_bracketed<::fdt_setprop_u64>::call
#define fdt_size_cells fdt_bracketed<::fdt_size_cells>::call
#define fdt_strerror fdt_bracketed<::fdt_strerror>::call
#define fdt_string fdt_bracketed<::fdt_string>::call
#define fdt_stringlist_contains fdt_bracketed<::fdt_stringlist_contains>::call
#define fdt_stringlist_count fdt_bracketed<::fdt_stringlist_count>::call
#define fdt_stringlist_get fdt_bracketed<::fdt_stringlist_get>::call
#define fdt_stringlist_search fdt_bracketed<::fdt_stringlist_search>::call
#define fdt_subnode_offset fdt_bracketed<::fdt_subnode_offset>::call
#define fdt_subnode_offset_namelen fdt_bracketed<::fdt_subnode_offset_namelen>::call
#define fdt_supernode_atdepth_offset fdt_bracketed<::fdt_supernode_atdepth_offset>::call
#endif
