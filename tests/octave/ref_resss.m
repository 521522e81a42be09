function ss = ref_resss(Y, Beta, X)
% Residual sums of squares in double, in the fixed order: for each row,
% for j = 1..N, fitted = sum over k = 1..P with X(j,k) ~= 0 of
% Beta(i,k) * X(j,k), then ss = ss + (Y(i,j) - fitted)^2; every product and
% sum rounded on its own. Vectorised over the rows only.
  [M, N] = size(Y);
  P = size(Beta, 2);
  ss = zeros(M, 1);
  for j = 1:N
    fitted = zeros(M, 1);
    for k = 1:P
      if X(j, k) ~= 0
        prod_k = double(Beta(:, k)) * X(j, k);
        fitted = fitted + prod_k;
      end
    end
    d = double(Y(:, j)) - fitted;
    dd = d .* d;
    ss = ss + dd;
  end
end
