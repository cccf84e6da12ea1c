# velmar._scene: velmar-scene's tile plan and scene I/O for velmar.dask, an
# extension of its own so that `import velmar` does not load GDAL.
pybind11_add_module(velmar_python_scene MODULE src/scene_binding.cc)
target_link_libraries(velmar_python_scene PRIVATE velmar_scene velmar_python_gil)
set_target_properties(velmar_python_scene PROPERTIES
  OUTPUT_NAME _scene
  LIBRARY_OUTPUT_DIRECTORY ${VELMAR_PYTHON_PACKAGE_DIR}
  INSTALL_RPATH "$ORIGIN")
add_dependencies(velmar_python velmar_python_scene)
install(TARGETS velmar_python_scene LIBRARY DESTINATION ${VELMAR_PYTHON_INSTALL_DIR}/velmar)
