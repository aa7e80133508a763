#pragma once
// The field of a multi-computer account's computer folder name: the text stands as it is, and an
// edit is taken only while the text has at most 64 characters.

#include <QValidator>

class MultipleMacTextFieldFormatter : public QValidator {
  Q_OBJECT

 public:
  static constexpr int kMaxCharacters = 64;

  explicit MultipleMacTextFieldFormatter(QObject* parent = nullptr) : QValidator(parent) {}

  State validate(QString& input, int& pos) const override;
};
