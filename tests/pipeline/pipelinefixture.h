#pragma once

// Trees of files for the pipeline tests, and the engine tests' real archives and packages.

#include "../packager/helpers/packagefixture.h"
#include "testfiles.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QString>

using Tree = QMap<QString, QByteArray>;

// Writes every file of tree below root, making the folders on the way.
inline bool makeTree(const QString &root, const Tree &tree)
{
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        if (!writeFile(root + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

// Every file below root, hidden ones included, by its path relative to root.
inline Tree readTree(const QString &root)
{
    Tree tree;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree.insert(base.relativeFilePath(path), readFile(path));
    }
    return tree;
}
