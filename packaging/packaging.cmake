# The installed bundle: bin/velmora-deveri (installed with its target), the desktop entry that declares the URL
# scheme, and the icons in the hicolor theme layout. The updater replaces this whole folder.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/velmora-deveri.desktop DESTINATION share/applications)

# Source icon -> hicolor size folder.
set(VELMORA_BUNDLE_ICONS "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256" "icon.png=512x512")
foreach(entry IN LISTS VELMORA_BUNDLE_ICONS)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  if(EXISTS ${PROJECT_SOURCE_DIR}/icons/${file})
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${file} DESTINATION share/icons/hicolor/${size}/apps
            RENAME velmora-deveri.png)
  endif()
endforeach()
