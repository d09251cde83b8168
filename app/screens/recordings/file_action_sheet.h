#pragma once

// The dialogs of the recordings screen's clip actions: the action sheet of
// one file (built once from the values at its opening; every button closes
// it before its action runs) and the question before a cloud copy is
// deleted.

#include "recordings/media_filelist_view_values.h"
#include "screens/widgets/answer_dialog.h"

#include <QDialog>
#include <QList>

#include <optional>

class QPushButton;

class FileActionSheet : public QDialog {
    Q_OBJECT
public:
    FileActionSheet(FileSheetValues values, QWidget *parent = nullptr);
    const FileSheetValues &values() const { return _values; }
    // The button chosen, or none when the sheet closed otherwise.
    std::optional<FileSheetButton::Kind> chosen() const { return _chosen; }
    QPushButton *button(FileSheetButton::Kind kind) const;
    QList<QPushButton *> buttons() const { return _buttons; }

private:
    FileSheetValues _values;
    QList<QPushButton *> _buttons;
    std::optional<FileSheetButton::Kind> _chosen;
};

// "删除云文件": accepted only through "删除".
class DeleteCloudFileDialog : public AnswerDialog {
    Q_OBJECT
public:
    DeleteCloudFileDialog(QString name, QWidget *parent);
    QPushButton *cancelButton() const { return _plain; }
    QPushButton *deleteButton() const { return _default; }

protected:
    void retranslate() override;

private:
    QString _name;
};
