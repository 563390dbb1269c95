#pragma once

#include <QDir>

class LocalApp;
class PackagingPipelineTask;

// Builds the packaging pipeline for a loaded app: the Python pipeline when the app's runtime
// is "pythonqt", the standard one otherwise, over the app's directory(). The app is not kept.
// The caller owns the returned pipeline.
PackagingPipelineTask *createPipeline(LocalApp *app);

// Copy, encrypt the Python sources, zip, encrypt the archive, verify the package, copy it
// beside appDir.
// The pipeline works in a new "MirvexPackaging-<uuid>" directory in the temporary directory.
PackagingPipelineTask *createPythonQtPipeline(const QDir &appDir);

// Copy, zip, encrypt the archive, verify the package, copy it beside appDir.
PackagingPipelineTask *createStandardPipeline(const QDir &appDir);
