#pragma once

// Trees of files for the pipeline tests (makeTree and readTree of testfiles.h), and the
// engine tests' real archives and packages.

#include "packagefixture.h"
#include "testfiles.h"

#include <QByteArray>
#include <QMap>
#include <QString>

using Tree = QMap<QString, QByteArray>;
