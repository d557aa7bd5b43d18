# Writes version.json (project version and, in a git checkout, branch, commit and count) to
# HELPER_OUTPUT and APPS_OUTPUT. Run at build time: cmake -P with the variables set.
set(branch "unknown")
set(commit_id "unknown")
set(commit_date "unknown")
set(commit_count "0")
if(EXISTS "${SOURCE_DIR}/.git")
    execute_process(COMMAND git rev-parse --abbrev-ref HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                    OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                    OUTPUT_VARIABLE commit_id OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND git log -1 --format=%cI WORKING_DIRECTORY "${SOURCE_DIR}"
                    OUTPUT_VARIABLE commit_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                    OUTPUT_VARIABLE commit_count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(commit_count STREQUAL "")
        set(commit_count "0")
    endif()
endif()
string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 main_version)
list(GET parts 1 sub_version)
list(GET parts 2 detail_version)
set(content "{
    \"Full_Repo_tag\": \"vantrel-${VERSION}\",
    \"Main_Vantrel_Version\": \"${main_version}\",
    \"Sub_Vantrel_Version\": \"${sub_version}\",
    \"Detail_Vantrel_Version\": \"${detail_version}\",
    \"BUILD_DATE\": \"${build_date}\",
    \"BRANCH_NAME\": \"${branch}\",
    \"Git_Commit_Date\": \"${commit_date}\",
    \"Git_Commit_id\": \"${commit_id}\",
    \"Git_Commit_Number\": ${commit_count}
}
")
foreach(output "${HELPER_OUTPUT}" "${APPS_OUTPUT}")
    get_filename_component(dir "${output}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(WRITE "${output}" "${content}")
endforeach()
