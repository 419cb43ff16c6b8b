# tovrin_lazy_room_media(<target>)
#   The room client's calls into the media platform of calls on a LiveKit server (GStreamer's
#   WebRTC and libnice, with their own long lists of dependencies: TLS, UPnP, HTTP, XML, SQL,
#   Kerberos), stubbed so that the libraries are opened at a LiveKit room's first pipeline, not
#   when <target> starts. A new call of the room client into one of them goes here too, or the
#   library is loaded at every start of <target> again.
function(tovrin_lazy_room_media target)
  tovrin_lazy_library(TARGET ${target} NAME gstreamer SONAME libgstreamer-1.0.so.0 SYMBOLS
      gst_bin_add gst_bin_add_many gst_bin_get_type gst_bin_iterate_recurse gst_bin_remove_many gst_buffer_map
      gst_buffer_new_memdup gst_buffer_unmap gst_bus_set_sync_handler gst_caps_append_structure
      gst_caps_get_structure gst_caps_is_empty gst_caps_new_empty gst_caps_new_empty_simple gst_caps_new_simple
      gst_caps_set_simple gst_caps_set_value gst_element_factory_make gst_element_get_current_running_time
      gst_element_get_factory gst_element_get_static_pad gst_element_get_type gst_element_link
      gst_element_release_request_pad gst_element_request_pad_simple gst_element_send_event gst_element_set_state
      gst_element_sync_state_with_parent gst_init gst_iterator_free gst_iterator_next gst_iterator_resync
      gst_message_parse_error gst_message_parse_warning gst_mini_object_is_writable gst_mini_object_unref
      gst_object_ref gst_object_ref_sink gst_object_unref gst_pad_add_probe gst_pad_get_current_caps gst_pad_get_parent_element
      gst_pad_link
      gst_pad_query_caps gst_pipeline_get_bus gst_pipeline_get_type gst_pipeline_new gst_plugin_load_by_name gst_promise_get_reply
      gst_promise_new_with_change_func gst_sample_get_buffer gst_sample_get_caps gst_structure_copy
      gst_structure_free gst_structure_get gst_structure_get_string gst_structure_get_type gst_structure_get_uint gst_structure_get_value
      gst_structure_has_field gst_structure_n_fields gst_structure_new gst_structure_nth_field_name gst_structure_set
      gst_util_set_object_arg gst_util_uint64_scale_int gst_value_array_append_and_take_value
      gst_value_array_get_size gst_value_array_get_type gst_value_array_get_value gst_value_array_init gst_value_get_structure)
  tovrin_lazy_library(TARGET ${target} NAME gstapp SONAME libgstapp-1.0.so.0 SYMBOLS
      gst_app_sink_get_type gst_app_sink_pull_sample gst_app_sink_set_callbacks gst_app_src_get_type
      gst_app_src_push_buffer gst_app_src_set_leaky_type gst_app_src_set_max_buffers)
  tovrin_lazy_library(TARGET ${target} NAME gstaudio SONAME libgstaudio-1.0.so.0 SYMBOLS
      gst_buffer_add_audio_level_meta)
  tovrin_lazy_library(TARGET ${target} NAME gstrtp SONAME libgstrtp-1.0.so.0 SYMBOLS
      gst_rtcp_buffer_get_first_packet gst_rtcp_buffer_map gst_rtcp_buffer_unmap gst_rtcp_packet_get_rb
      gst_rtcp_packet_get_rb_count gst_rtcp_packet_get_type gst_rtcp_packet_move_to_next gst_rtcp_packet_rr_get_ssrc
      gst_rtcp_packet_rr_set_ssrc gst_rtcp_packet_set_rb
      gst_rtp_buffer_get_extension_onebyte_header gst_rtp_buffer_get_extension_twobytes_header
      gst_rtp_buffer_get_payload gst_rtp_buffer_get_payload_len gst_rtp_buffer_get_payload_type gst_rtp_buffer_get_seq
      gst_rtp_buffer_get_timestamp
      gst_rtp_buffer_map gst_rtp_buffer_unmap gst_rtp_header_extension_create_from_uri
      gst_rtp_header_extension_set_id)
  tovrin_lazy_library(TARGET ${target} NAME gstsdp SONAME libgstsdp-1.0.so.0 SYMBOLS
      gst_sdp_media_get_attribute_val gst_sdp_media_get_attribute_val_n gst_sdp_message_as_text gst_sdp_message_free
      gst_sdp_message_get_media gst_sdp_message_medias_len gst_sdp_message_new gst_sdp_message_parse_buffer)
  tovrin_lazy_library(TARGET ${target} NAME gstvideo SONAME libgstvideo-1.0.so.0 SYMBOLS
      gst_video_event_is_force_key_unit gst_video_event_new_upstream_force_key_unit)
  tovrin_lazy_library(TARGET ${target} NAME gstwebrtc SONAME libgstwebrtc-1.0.so.0 SYMBOLS
      gst_webrtc_data_channel_send_data_full gst_webrtc_session_description_free
      gst_webrtc_session_description_get_type gst_webrtc_session_description_new gst_webrtc_stats_type_get_type)
  tovrin_lazy_library(TARGET ${target} NAME nice SONAME libnice.so.10 SYMBOLS
      nice_address_init nice_address_set_from_string nice_agent_add_local_address)
endfunction()
