# The tray icon, compiled into velmora_app as TRAY_ICON_PNG.
velmora_embed_file(velmora_app TRAY_ICON_PNG ${PROJECT_SOURCE_DIR}/icons/tray.png)
