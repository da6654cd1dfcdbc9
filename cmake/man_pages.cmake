# SPDX-License-Identifier: ISC
# The manual pages are installed with the release in their footer. The
# tracked pages leave .Os bare, so that they read the same from the source
# tree (man -l) and the version is written in one place only: project().
function(install_man_page page)
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
    set(stamped_page ${CMAKE_CURRENT_BINARY_DIR}/${page})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(READ ${source} text)
    string(REGEX REPLACE "\n\\.Os\n" "\n.Os ${RELEASE_PACKAGE} ${PROJECT_VERSION}\n" stamped "${text}")
    if(stamped STREQUAL text)
        message(FATAL_ERROR "${source}: no bare .Os line to put the version in")
    endif()
    set(old "")
    if(EXISTS ${stamped_page})
        file(READ ${stamped_page} old)
    endif()
    if(NOT old STREQUAL stamped)
        file(WRITE ${stamped_page} "${stamped}")
    endif()
    install(FILES ${stamped_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
    set_property(GLOBAL APPEND PROPERTY STAMPED_MAN_PAGES ${stamped_page})
endfunction()
